// Test helper: a private temporary directory whose files are removed at the end of the test.
//
// Thread safety: owned by the test that makes it.
#ifndef QV_CONFIG_CONFIGTESTFILES_H
#define QV_CONFIG_CONFIGTESTFILES_H

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

class ConfigTestFiles {
 public:
  ConfigTestFiles() {
    char tmpl[] = "/tmp/qvconfig_test.XXXXXX";
    const char* d = mkdtemp(tmpl);
    dir_ = d ? d : "";
  }
  ~ConfigTestFiles() {
    for (const std::string& f : files_) unlink(f.c_str());
    rmdir(dir_.c_str());
  }
  // Writes (replacing) dir/name; returns the path.
  std::string write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::trunc) << text;
    files_.push_back(path);
    return path;
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::vector<std::string> files_;
};

#endif
