#include <gtest/gtest.h>
#include <QCoreApplication>

namespace {

// The serial port wants an event dispatcher on its thread; a console
// application object gives the test's main thread one.
class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (QCoreApplication::instance() == nullptr) {
      static int argc = 1;
      static char name[] = "test_ecm";
      static char* argv[] = {name, nullptr};
      _app = new QCoreApplication(argc, argv);
    }
  }
  void TearDown() override {
    delete _app;
    _app = nullptr;
  }

 private:
  QCoreApplication* _app = nullptr;
};

[[maybe_unused]] ::testing::Environment* const qt_environment =
    ::testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace
