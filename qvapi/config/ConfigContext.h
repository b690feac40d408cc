// The base of every configuration object: an element-layer Context with a name.
//
// References follow Context's contract (the object deletes itself when the count drops to 0,
// below 0 is fatal); configuration objects trace them under D_REFCOUNT as
// "+REF(CONFIG): <name>: count incremented to <n>, label <label>." and the "-REF" form.
//
// Thread safety: the reference count is thread-safe; the name is set once by init() before the
// object is shared and is immutable afterwards.
#ifndef QV_CONFIG_CONFIGCONTEXT_H
#define QV_CONFIG_CONFIGCONTEXT_H

#include "lib/string.h"
#include "qvapi/element/Context.h"

class ConfigContext : public Context {
 public:
  ConfigContext() = default;
  ~ConfigContext() override = default;
  ConfigContext(const ConfigContext&) = delete;
  ConfigContext& operator=(const ConfigContext&) = delete;

  const char* type_name() const override { return "ConfigContext"; }
  virtual void init(const string& name) { name_ = name; }
  string getMyName() const { return name_; }
  const string& name() const { return name_; }
  virtual int append() { return 0; }
  virtual int verify() { return 0; }
  virtual int matches(const char*) const { return 0; }
  virtual int enableRoute() const { return 1; }
  virtual int default_is_initialized() const { return 0; }
  // Never valid on a plain configuration object: a fatal assertion.
  virtual void init_default();

  // Takes a reference; returns the new count. label names the caller in traces.
  int get_ref(const char* label = nullptr) override;
  // Drops a reference; at 0 the object deletes itself. Returns the new count.
  int rel_ref(const char* label = nullptr) override;

 protected:
  string name_;
};

#endif
