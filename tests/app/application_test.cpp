// The last-resort handler around every event: an error that no code caught is reported, and the
// program goes on.
#include <gtest/gtest.h>

#include <QTimer>
#include <stdexcept>

#include "app/application.h"
#include "imaging/ietypes.h"
#include "scripted_answers.h"

namespace {

TEST(LastResortHandler, ReportsErrorsThatLeaveAnEventAndLetsTheProgramRunOn) {
  ScriptedAnswers answers;
  answers.Expect("Stream write error", mrOk);
  answers.Expect("An unexpected error occurred.", mrOk);
  EXPECT_FALSE(DeliverReportingErrors([]() -> bool { throw EWriteError("Stream write error"); }));
  EXPECT_FALSE(DeliverReportingErrors([]() -> bool { throw 5; }));
  EXPECT_TRUE(DeliverReportingErrors([] { return true; }));
  ASSERT_EQ(answers.Asked().size(), 2u);
  EXPECT_EQ(answers.Asked()[0].type, mtError);
}

}  // namespace
