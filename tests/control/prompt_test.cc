/*
 * Feeds scripted input to the yes/no prompt, the text prompt and the step runner through string
 * streams, so no terminal is needed. The checks compare the returned value and, for the two
 * prompts, the exact text written, which makes wording, spacing and the number of repeats part of
 * the contract. End of input is covered for each of the three, because a retry loop that missed it
 * would not finish.
 */
#include "control/prompt.h"

#include <sstream>

#include <gtest/gtest.h>

namespace varnok::control {
namespace {

struct YesNoCase {
  std::string input;
  bool default_answer;
  bool want;
  std::string want_output;
};

TEST(PromptYesOrNo, AnswersAndRetries) {
  const std::string q = "Continue?";
  const std::string yes_q = "Continue? [Y/n]: ";
  const std::string no_q = "Continue? [y/N]: ";
  const std::string retry = "An error occurred: you must answer yes or no\n";
  // Apart from the two bare line feeds, the default is the opposite of the wanted result, so a
  // pass cannot come from falling back to it. The expected output is the whole dialogue: "maybe\n"
  // gets the question, the error and the question again, then input ends and the result is false.
  const YesNoCase cases[] = {
      {"Y\n", false, true, no_q},
      {"YES\n", false, true, no_q},
      {"Yes\n", false, true, no_q},
      {"y\n", false, true, no_q},
      {"n\n", true, false, yes_q},
      {"No\n", true, false, yes_q},
      {"\n", true, true, yes_q},
      {"\n", false, false, no_q},
      {"ye\nyes\n", false, true, no_q + retry + no_q},
      {" y\nn\n", true, false, yes_q + retry + yes_q},
      {"y\r\ny\n", false, true, no_q + retry + no_q},
      // End of input: no, whatever the default, without looping.
      {"", true, false, yes_q},
      {"maybe\n", true, false, yes_q + retry + yes_q},
      // A last piece without its line feed is not an answer.
      {"y", true, false, yes_q},
  };
  for (const YesNoCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "input " << testing::PrintToString(c.input) << " default " << c.default_answer);
    std::istringstream in(c.input);
    std::ostringstream out;
    EXPECT_EQ(promptYesOrNo(in, out, q, c.default_answer, false), c.want);
    EXPECT_EQ(out.str(), c.want_output);
  }
}

TEST(PromptYesOrNo, AcceptDefaultsNeitherWritesNorReads) {
  for (bool def : {true, false}) {
    std::istringstream in("n\n");
    std::ostringstream out;
    EXPECT_EQ(promptYesOrNo(in, out, "Continue?", def, true), def);
    EXPECT_EQ(out.str(), "");
    std::string rest;
    // The line still being in the stream proves that nothing was consumed.
    std::getline(in, rest);
    EXPECT_EQ(rest, "n");
  }
}

TEST(PromptString, RetriesOnEmptyLineAndKeepsSpaces) {
  // The first line is empty and is refused; the second holds two spaces and counts as a value, so
  // input is not trimmed.
  std::istringstream in("\n  \n");
  std::ostringstream out;
  EXPECT_EQ(promptString(in, out, "Enter authentication token: "), "  ");
  EXPECT_EQ(out.str(),
            "Enter authentication token: An error occurred: you must enter a valid value\n"
            "Enter authentication token: ");
}

TEST(PromptString, EndOfInputGivesEmptyText) {
  std::istringstream in("\n");
  std::ostringstream out;
  EXPECT_EQ(promptString(in, out, "Token: "), "");
  EXPECT_EQ(out.str(), "Token: An error occurred: you must enter a valid value\nToken: ");
}

TEST(RunPrompt, EndsWithInputAndRejectsUnknownStep) {
  StringPrompt p("x: ");
  std::istringstream empty("");
  std::ostringstream out;
  EXPECT_TRUE(base::Is(runPrompt(empty, out, {&p}, p.ID()), kPromptInputEnded));
  std::istringstream in("a\n");
  // The only step is p, whose ID is not "nope", so the failure comes from the step lookup and not
  // from the input, which has a line ready.
  base::Error err = runPrompt(in, out, {&p}, "nope");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "unknown prompt step nope");
}

}  // namespace
}  // namespace varnok::control
