/*
 * Keeps the canvas provider in one atomic pointer shared by all threads, without owning it.
 */
#include "imaging/canvas.h"

#include <atomic>

namespace {
std::atomic<TIECanvasProvider*> g_CanvasProvider{nullptr};
}

void SetIECanvasProvider(TIECanvasProvider* Provider) { g_CanvasProvider.store(Provider); }

TIECanvasProvider* IECanvasProvider() { return g_CanvasProvider.load(); }
