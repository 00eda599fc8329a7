// Line prompts for the operator commands.
//
// A prompt step prints its text, reads one line, parses it and either ends
// the run or names the next step. `runPrompt` drives such steps over an
// input and an output stream; `YesOrNoPrompt` and `StringPrompt` are the two
// steps the install and uninstall commands use, through `promptYesOrNo` and
// `promptString`.
//
// End of input (or a read failure) ends a run without an answer: a yes/no
// question then answers no whatever its default, a text prompt the empty
// text. A line counts only when its line feed arrived; a last piece of input
// without one is treated as end of input.
//
// Single-threaded: the streams are used by the calling thread only.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace varnok::control {

// The contract of one step of a prompt run.
class PromptStep {
 public:
  virtual ~PromptStep() = default;

  virtual std::string ID() const = 0;
  // The step to ask after `err` was returned by Parse.
  virtual std::string NextOnError(const base::Error& err) const = 0;
  // The step after a successful Parse; empty ends the run.
  virtual std::string NextOnSuccess() const = 0;
  // Takes one line, without its line feed.
  virtual base::Error Parse(std::string_view line) = 0;
  // Writes "An error occurred: <text>" without a line break.
  virtual void PrintError(std::ostream& out, const base::Error& err) const;
  // Writes `text` unchanged, without a line break.
  virtual void PrintPrompt(std::ostream& out, std::string_view text) const;
  virtual std::string PromptString() const = 0;
};

// Raised by `runPrompt` when the input ended (or failed) before the run did.
inline const base::Error kPromptInputEnded = base::Error::Sentinel("prompt input ended");

// Runs `steps` starting with `first_id` until a step ends the run. After a
// parse failure the error and a line break are printed before the next step
// is asked. Returns kPromptInputEnded when the input ends first, or an error
// naming an unknown step ID.
base::Error runPrompt(std::istream& in, std::ostream& out, const std::vector<PromptStep*>& steps,
                      std::string_view first_id);

class YesOrNoPrompt final : public PromptStep {
 public:
  // `question` includes its " [Y/n]: " or " [y/N]: " suffix.
  YesOrNoPrompt(std::string question, std::vector<std::string> yes, std::vector<std::string> no)
      : yes_(std::move(yes)), no_(std::move(no)), question_(std::move(question)) {}

  std::string ID() const override { return id_; }
  std::string NextOnError(const base::Error&) const override { return id_; }
  std::string NextOnSuccess() const override { return ""; }
  // Lower-cases the line and looks it up in the yes and no lists; anything
  // else fails with "you must answer yes or no".
  base::Error Parse(std::string_view line) override;
  std::string PromptString() const override { return question_; }

  bool result() const { return result_; }
  bool valid() const { return valid_; }

 private:
  std::string id_ = "yesornoprompt";
  std::vector<std::string> yes_;
  std::vector<std::string> no_;
  std::string question_;
  bool result_ = false;
  bool valid_ = false;
};

class StringPrompt final : public PromptStep {
 public:
  explicit StringPrompt(std::string description) : description_(std::move(description)) {}

  std::string ID() const override { return id_; }
  std::string NextOnError(const base::Error&) const override { return id_; }
  std::string NextOnSuccess() const override { return ""; }
  // Any non-empty line, unchanged; an empty one fails with
  // "you must enter a valid value".
  base::Error Parse(std::string_view line) override;
  std::string PromptString() const override { return description_; }

  const std::string& result() const { return result_; }

 private:
  std::string id_ = "stringprompt";
  std::string description_;
  std::string result_;
};

// Asks `question` with the suffix of `default_answer`, retrying until an
// accepted answer or the end of input. With `accept_defaults` it returns
// `default_answer` without writing or reading anything.
bool promptYesOrNo(std::istream& in, std::ostream& out, std::string_view question, bool default_answer,
                   bool accept_defaults);

// Asks for a non-empty line; the empty text when the input ends.
std::string promptString(std::istream& in, std::ostream& out, std::string_view text);

}  // namespace varnok::control
