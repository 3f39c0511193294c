// quorin: a real-time audio spectrum analyser. main makes the standard streams safe, answers --help
// and --version, or else only creates the application and runs it.
#include "app/app.h"
#include "platform/debug_output.h"

int main(int argc, char** argv) {
    // Before anything opens a file: a launcher may have closed the standard streams.
    PrepareStandardStreams();
    if (const std::optional<int> status = AnswerCommandLine(argc, argv)) {
        return *status;
    }
    CZelApp app;
    return app.Run();
}
