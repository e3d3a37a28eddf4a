#pragma once
// A test suite on a virtual X server of its own with GTK opened on it: the server starts once
// for the suite, and every test stops at its start when the server or GTK is missing.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "tests/support/xvfb_session.h"

namespace parlen::testing_support {

class XvfbGtkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb = new XvfbSession();
    if (xvfb->ok()) gtk_initialised = gtk_init_check(nullptr, nullptr);
  }
  static void TearDownTestSuite() {
    delete xvfb;
    xvfb = nullptr;
  }
  // A suite's own SetUp calls this first and returns on a fatal failure.
  void SetUp() override {
    ASSERT_TRUE(xvfb->ok()) << xvfb->error();
    ASSERT_TRUE(gtk_initialised);
  }

  static inline XvfbSession* xvfb = nullptr;
  static inline bool gtk_initialised = false;
};

}  // namespace parlen::testing_support
