#pragma once

class QThreadPool;

// The pool every long job of the workbench (reads, opens, cuts, comparisons,
// saves, frees of large documents) runs on, instead of Qt's global pool.
// Qt's raster painting splits large image conversions into pieces it runs on
// the global pool and waits for on the GUI thread: while our jobs held every
// thread of that pool, a repaint waited for them, which froze the window for
// as long as the longest job ahead of it. The pool is waited for when the
// application object goes, as Qt waits for its global pool.
QThreadPool& backgroundPool();

// The pool that frees values holding nothing but memory (freeMemoryInBackground).
// Nothing waits for it when the application object goes: the process's end
// gives back at once what a free still running there would give back piece
// by piece (a cancelled open's document of millions of occurrences took the
// better part of a second), and a free touches nothing else that could go
// before it.
QThreadPool& memoryReleasePool();
