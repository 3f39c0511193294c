// quorin: a real-time audio spectrum analyser. main makes the standard streams safe, answers --help
// and --version, takes the analysis the environment asks for, or refuses it, and else only creates
// the application and runs it.
#include <optional>
#include <string>

#include "analysis/analysis.h"
#include "app/app.h"
#include "platform/debug_output.h"

int main(int argc, char** argv) {
    // Before anything opens a file: a launcher may have closed the standard streams.
    PrepareStandardStreams();
    if (const std::optional<int> status = AnswerCommandLine(argc, argv)) {
        return *status;
    }
    if (const std::optional<std::string> refusal = ChooseAnalysisFromEnvironment()) {
        OutputProgramLine(*refusal);
        return 2;
    }
    CZelApp app;
    return app.Run();
}
