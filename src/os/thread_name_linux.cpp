#include "os/thread_name.h"

#include <pthread.h>

namespace kestrune::os {

void nameThisThread(const char* name) noexcept {
    // The kernel keeps 15 characters and refuses a longer name outright.
    char shortened[16] = {};
    for (int i = 0; i < 15 && name[i] != '\0'; ++i) {
        shortened[i] = name[i];
    }
    pthread_setname_np(pthread_self(), shortened);
}

} // namespace kestrune::os
