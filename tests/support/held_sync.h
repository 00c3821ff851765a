#pragma once

#include "engine/part_file.h"

#include <atomic>
#include <chrono>
#include <thread>

// A sync that holds until the test lets it go, as a slow disk would.
struct HeldSync
{
    std::atomic<int> entered{0};
    std::atomic<bool> released{false};

    PartFile::SyncData hook()
    {
        return [this](int fd) {
            ++entered;
            while (!released.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            return PartFile::syncData(fd);
        };
    }
};
