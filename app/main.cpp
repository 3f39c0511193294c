// quorin: a real-time audio spectrum analyser. main answers --help and --version, or else only
// creates the application and runs it.
#include "app/app.h"

int main(int argc, char** argv) {
    if (const std::optional<int> status = AnswerCommandLine(argc, argv)) {
        return *status;
    }
    CZelApp app;
    return app.Run();
}
