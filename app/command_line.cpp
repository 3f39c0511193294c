#include <cstdio>
#include <string>

#include "app/app.h"
#include "platform/debug_output.h"
#include "platform/program.h"

namespace {

constexpr char USAGE[] = "[--help | --version]";

// Writes `text` to standard output and flushes it; false when it could not be written whole.
bool PrintOut(const std::string& text) {
    return std::fputs(text.c_str(), stdout) >= 0 && std::fflush(stdout) == 0;
}

}  // namespace

std::optional<int> AnswerCommandLine(int argc, const char* const* argv) {
    if (argc <= 1) {
        return std::nullopt;
    }
    const std::string option = argv[1];
    std::string answer;
    if (argc == 2 && option == "--help") {
        answer = std::string("Usage: ") + PROGRAM_NAME + " " + USAGE +
                 "\n"
                 "Shows the spectrum of the first audio input in real time, in a window that Esc,\n"
                 "Enter or Alt+F4 closes. It takes no settings. See " +
                 PROGRAM_NAME + "(1).\n";
    } else if (argc == 2 && option == "--version") {
        answer = std::string(PROGRAM_NAME) + " " + PROGRAM_VERSION + "\n";
    } else {
        // The first argument that has no place here: any but --help or --version, or a second one.
        const std::string unexpected = option == "--help" || option == "--version" ? argv[2] : option;
        OutputProgramLine("unexpected argument '" + unexpected + "' (usage: " + PROGRAM_NAME + " " + USAGE + ")");
        return 2;
    }
    if (!PrintOut(answer)) {
        OutputProgramLine("cannot write to standard output");
        return 1;
    }
    return 0;
}
