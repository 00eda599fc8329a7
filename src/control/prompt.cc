#include "control/prompt.h"

#include <algorithm>
#include <istream>
#include <ostream>

#include "base/log.h"

namespace varnok::control {

namespace {

// Reads one line without its line feed. False at the end of the input, on a
// read failure, and for a last piece of input that has no line feed: an
// answer counts only once the operator ended it.
bool readLine(std::istream& in, std::string& line) {
  if (!std::getline(in, line)) return false;
  return !in.eof();
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

void PromptStep::PrintError(std::ostream& out, const base::Error& err) const {
  out << "An error occurred: " << err.message();
  out.flush();
  if (!out) {
    out.clear();
    log::Error().Err(base::Error("write to output stream failed")).Msg("failed to write error");
  }
}

void PromptStep::PrintPrompt(std::ostream& out, std::string_view text) const {
  out << text;
  out.flush();
  if (!out) {
    out.clear();
    log::Error().Err(base::Error("write to output stream failed")).Msg("failed to write prompt");
  }
}

base::Error runPrompt(std::istream& in, std::ostream& out, const std::vector<PromptStep*>& steps,
                      std::string_view first_id) {
  auto find = [&](std::string_view id) -> PromptStep* {
    for (PromptStep* s : steps) {
      if (s->ID() == id) return s;
    }
    return nullptr;
  };
  std::string id(first_id);
  // Each round consumes one line of input, so the loop ends with the input.
  while (!id.empty()) {
    PromptStep* step = find(id);
    if (step == nullptr) return base::Errorf("unknown prompt step {}", id);
    step->PrintPrompt(out, step->PromptString());
    std::string line;
    if (!readLine(in, line)) return kPromptInputEnded;
    if (base::Error err = step->Parse(line)) {
      step->PrintError(out, err);
      out << '\n';
      out.flush();
      id = step->NextOnError(err);
      continue;
    }
    id = step->NextOnSuccess();
  }
  return {};
}

base::Error YesOrNoPrompt::Parse(std::string_view line) {
  std::string answer = lowerASCII(line);
  if (contains(yes_, answer)) {
    result_ = true;
    valid_ = true;
    return {};
  }
  if (contains(no_, answer)) {
    result_ = false;
    valid_ = true;
    return {};
  }
  return base::Error("you must answer yes or no");
}

base::Error StringPrompt::Parse(std::string_view line) {
  if (line.empty()) return base::Error("you must enter a valid value");
  result_ = std::string(line);
  return {};
}

bool promptYesOrNo(std::istream& in, std::ostream& out, std::string_view question, bool default_answer,
                   bool accept_defaults) {
  if (accept_defaults) return default_answer;
  std::string text(question);
  std::vector<std::string> yes{"yes", "y"};
  std::vector<std::string> no{"no", "n"};
  if (default_answer) {
    text += " [Y/n]: ";
    yes.emplace_back("");
  } else {
    text += " [y/N]: ";
    no.emplace_back("");
  }
  YesOrNoPrompt prompt(std::move(text), std::move(yes), std::move(no));
  // The run's error only says the input ended; the answer is then "no".
  (void)runPrompt(in, out, {&prompt}, prompt.ID());
  return prompt.valid() ? prompt.result() : false;
}

std::string promptString(std::istream& in, std::ostream& out, std::string_view text) {
  StringPrompt prompt{std::string(text)};
  (void)runPrompt(in, out, {&prompt}, prompt.ID());
  return prompt.result();
}

}  // namespace varnok::control
