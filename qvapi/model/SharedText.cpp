#include "qvapi/model/SharedText.h"

#include <pthread.h>

#include <mutex>
#include <ostream>
#include <string_view>
#include <unordered_map>

namespace {

// Every set text of the process, by its characters. A copy's count falls to zero only under
// the table's lock, which then removes it, so a copy found in the table is always alive.
struct TextTable {
  std::mutex mu;
  std::unordered_map<std::string_view, void*> byText;
};

TextTable& table() {
  // Never destroyed: records released during the process's exit still reach it.
  static TextTable* t = [] {
    auto* made = new TextTable;
    // A fork waits until no thread is inside the table, so the child of a threaded daemon
    // finds the lock free and the table whole, as the parent does.
    pthread_atfork([] { table().mu.lock(); }, [] { table().mu.unlock(); }, [] { table().mu.unlock(); });
    return made;
  }();
  return *t;
}

// Made while the program loads, before any thread: a fork while another thread is still
// making the table would leave the child waiting for that making forever.
const TextTable& kTableAtLoad = table();

}  // namespace

const string& SharedText::empty_string() {
  static const string* e = new string();
  return *e;
}

size_t SharedText::distinctTexts() {
  std::lock_guard<std::mutex> l(table().mu);
  return table().byText.size();
}

void SharedText::drop(Block* b) {
  if (b == nullptr) return;
  // Above one, another holder keeps the copy alive: no lock needed.
  int c = b->refs.load(std::memory_order_relaxed);
  while (c > 1)
    if (b->refs.compare_exchange_weak(c, c - 1, std::memory_order_acq_rel, std::memory_order_relaxed)) return;
  TextTable& t = table();
  std::lock_guard<std::mutex> l(t.mu);
  // A look-up may have taken the copy again since it was read as the last.
  if (b->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    t.byText.erase(std::string_view(b->text.c_str(), static_cast<size_t>(b->text.length())));
    delete b;
  }
}

void SharedText::assign(const char* s, int len) {
  Block* old = b_;
  if (len == 0) {
    b_ = nullptr;
  } else {
    TextTable& t = table();
    std::lock_guard<std::mutex> l(t.mu);
    auto it = t.byText.find(std::string_view(s, static_cast<size_t>(len)));
    if (it != t.byText.end()) {
      b_ = static_cast<Block*>(it->second);
      b_->refs.fetch_add(1, std::memory_order_relaxed);
    } else {
      b_ = new Block;
      b_->text = string(s, len);
      // The key views the copy's own characters, which never change while it is listed.
      t.byText.emplace(std::string_view(b_->text.c_str(), static_cast<size_t>(len)), b_);
    }
  }
  drop(old);
}

SharedText& SharedText::operator=(const SharedText& o) {
  if (b_ != o.b_) {
    hold(o.b_);
    drop(b_);
    b_ = o.b_;
  }
  return *this;
}

SharedText& SharedText::operator=(SharedText&& o) noexcept {
  if (this != &o) {
    drop(b_);
    b_ = o.b_;
    o.b_ = nullptr;
  }
  return *this;
}

SharedText& SharedText::operator=(const string& s) {
  // The same text again (a reason set every cycle) changes nothing and takes no lock.
  if (!(str() == s)) assign(s.c_str(), s.length());
  return *this;
}

SharedText& SharedText::operator=(const char* s) {
  if (s == nullptr) s = "";
  if (!(str() == s)) assign(s, static_cast<int>(std::strlen(s)));
  return *this;
}

SharedText& SharedText::operator+=(const string& s) { return *this = str() + s; }

SharedText& SharedText::operator+=(const char* s) { return *this = str() + s; }

SharedText& SharedText::operator+=(char c) {
  string t = str();
  t += c;
  return *this = t;
}

std::ostream& operator<<(std::ostream& os, const SharedText& s) { return os << s.str(); }
