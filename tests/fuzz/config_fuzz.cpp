// A configuration file and an administration file as an administrator writes them (the
// input's two parts, split at a 0xFF 0xFF pair): a mistake in either must be reported, never
// crash a daemon or a command, which all read them. An input that names a path ("/") is
// passed over, so no other file (a device, a file of the machine) is read.
#include <string>

#include "qvapi/config/ConfigSet.h"
#include "tests/fuzz/FuzzTarget.h"

QV_FUZZ_TARGET {
  fuzz::setUp();
  std::string config(reinterpret_cast<const char*>(data), size);
  if (config.find('/') != std::string::npos) return 0;
  std::string admin;
  const size_t cut = config.find("\xff\xff");
  if (cut != std::string::npos) {
    admin = config.substr(cut + 2);
    config.resize(cut);
  }
  const std::string adminPath = fuzz::scratchDir() + "/admin";
  const std::string configPath = fuzz::scratchDir() + "/Qorva_config";
  fuzz::writeFile(adminPath, admin);
  fuzz::writeFile(configPath, "ADMIN_FILE = " + adminPath + "\n" + config);
  PredefinedMacros macros;
  macros.host = "node1";
  macros.hostname = "node1";
  macros.full_hostname = "node1.example.org";
  macros.domain = "example.org";
  macros.tilde = fuzz::scratchDir().c_str();
  auto* set = new ConfigSet();
  set->get_ref("fuzz");
  if (set->load(configPath.c_str(), &macros) != 0 && set->errors().empty()) __builtin_trap();  // a failure says why
  set->rel_ref("fuzz");
  return 0;
}
