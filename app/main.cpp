// quorin: a real-time audio spectrum analyser. main only creates the application and runs it.
#include "app/app.h"

int main() {
    CZelApp app;
    return app.Run();
}
