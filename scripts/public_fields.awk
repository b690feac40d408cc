# Counts (or, with -v V=1, lists) the public data members of class C in a header: the
# fields a caller may write without going through the class. Used by check_sources.sh.
# Public non-static data members of class C (pass -v C=cmStep): declarations at the class's own
# brace depth, in a public section, ending in ';' with no '(' before any '{' or '=' (a call or a
# function), not static/using/friend/enum/struct lines.
$0 ~ "^class " C " " { inside = 1; depth = 0; pub = 0 }
inside {
  line = $0; sub(/\/\/.*/, "", line)
  if (depth == 1 && line ~ /^ *public:/) pub = 1
  if (depth == 1 && line ~ /^ *(private|protected):/) pub = 0
  if (depth == 1 && pub && line ~ /;[ ]*$/ && line !~ /^ *(static|using|friend|enum|struct|class|return|typedef)/) {
    head = line; sub(/[{=].*/, "", head); sub(/;[ ]*$/, "", head)
    if (head !~ /\(/ && head ~ /[A-Za-z_][A-Za-z0-9_]*[ ]*(\[[^]]*\])?[ ]*$/) { n++; if (V) print head }
  }
  o = gsub(/{/, "{", line); c = gsub(/}/, "}", line); depth += o - c
  if (depth == 0 && o + c > 0) { inside = 0 }
}
END { print C, n + 0 }
