#include "platform/log.h"

int main() {
    kestrune::platform::logLine("agent: not wired yet");
    return 1;
}
