// The job builder's core test case: a fresh job attached to a recording form, the printer
// captured, and the configuration and the builder's choices (config_info, builder_info) put back
// as they were after each case, so a case may set what it needs. Tests only.
//
// Thread safety: owned by the test thread that runs its case.
#ifndef QV_MONITOR_BUILDER_CORE_BUILDERTESTCASE_H
#define QV_MONITOR_BUILDER_CORE_BUILDERTESTCASE_H

#include <gtest/gtest.h>

#include "qorva_monitor/builder/core/BuilderFormRecorder.h"
#include "qorva_monitor/builder/core/BuilderProc.h"
#include "qorva_monitor/core/XqConfig.h"

class BuilderTestCase : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_config_ = config_info;
    saved_builder_ = builder_info;
    job_.attach(&form_);
  }
  void TearDown() override {
    config_info = saved_config_;
    builder_info = saved_builder_;
  }
  // The current step.
  BuilderProc& cur() { return *job_.BuilderProcs; }

  BuilderFormRecorder form_;
  BuilderJob job_;
  BuilderMessageCapture messages_;
  XqConfigInfo saved_config_;
  XqBuilderInfo saved_builder_;
};

#endif
