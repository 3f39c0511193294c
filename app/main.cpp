// quorin: a real-time audio spectrum analyser. main answers --help and --version, takes the
// analysis the environment asks for, or refuses it, and else only creates the application and
// runs it.
#include <cstdio>
#include <optional>
#include <string>

#include "analysis/analysis.h"
#include "app/app.h"
#include "platform/program.h"

int main(int argc, char** argv) {
    if (const std::optional<int> status = AnswerCommandLine(argc, argv)) {
        return *status;
    }
    if (const std::optional<std::string> refusal = ChooseAnalysisFromEnvironment()) {
        std::fprintf(stderr, "%s: %s\n", PROGRAM_NAME, refusal->c_str());
        return 2;
    }
    CZelApp app;
    return app.Run();
}
