// The environment of a program a test starts, made before the fork. A test process can have
// threads (scripted daemons, fake peers), so between fork and exec the child may only make
// async-signal-safe calls: setenv, putenv or an allocation there can wait for ever on a lock
// that another thread held at the fork. The child passes data() to execve.
#ifndef QV_TESTS_COMMON_CHILDENVIRONMENT_H
#define QV_TESTS_COMMON_CHILDENVIRONMENT_H

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

class ChildEnvironment {
 public:
  // Starts as a copy of this process's environment.
  ChildEnvironment() {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) vars_.emplace_back(*e);
  }

  // "NAME=value" sets NAME; a bare "NAME" takes it out (as putenv does).
  void put(const std::string& entry) {
    const size_t eq = entry.find('=');
    unset(entry.substr(0, eq));
    if (eq != std::string::npos) vars_.push_back(entry);
  }
  void set(const std::string& name, const std::string& value) { put(name + "=" + value); }
  void unset(const std::string& name) {
    const std::string key = name + "=";
    vars_.erase(std::remove_if(vars_.begin(), vars_.end(),
                               [&key](const std::string& v) { return v.compare(0, key.size(), key) == 0; }),
                vars_.end());
  }

  // The NULL-ended array for execve; valid until the next put, set or unset.
  char** data() {
    ptrs_.clear();
    for (std::string& v : vars_) ptrs_.push_back(v.data());
    ptrs_.push_back(nullptr);
    return ptrs_.data();
  }

 private:
  std::vector<std::string> vars_;
  std::vector<char*> ptrs_;
};

#endif  // QV_TESTS_COMMON_CHILDENVIRONMENT_H
