#pragma once

// Hands a large value to the background pool to be destroyed there: a
// document of a million shapes or an index of millions of keys takes a good
// part of a second to free, which no thread that others wait for (the GUI
// thread, a worker an owner waits for when it goes) should spend. The value
// must hold nothing that dies before the pool's job runs.

#include <QThreadPool>

#include <memory>
#include <utility>

#include "utils/BackgroundPool.h"

template <typename T>
void freeInBackground(T&& value) {
    auto held = std::make_shared<std::decay_t<T>>(std::forward<T>(value));
    backgroundPool().start([held = std::move(held)]() mutable { held.reset(); });
}

// The same for a value that holds nothing but memory (a document, an
// identity index: no file, connection, lock or thread, nothing whose
// destructor reaches an object of static duration), freed on the memory
// release pool, which the end of the process does not wait for.
template <typename T>
void freeMemoryInBackground(T&& value) {
    auto held = std::make_shared<std::decay_t<T>>(std::forward<T>(value));
    memoryReleasePool().start([held = std::move(held)]() mutable { held.reset(); });
}
