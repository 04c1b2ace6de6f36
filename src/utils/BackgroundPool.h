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
