#include "os/queue_watch.h"

namespace os {

namespace {
// The scope alive on this thread; read only by queue constructors.
thread_local QueueWatch* t_scope_watch = nullptr;
} // namespace

QueueWatchScope::QueueWatchScope(QueueWatch* watch) : m_outer(t_scope_watch) { t_scope_watch = watch; }

QueueWatchScope::~QueueWatchScope() { t_scope_watch = m_outer; }

QueueWatch* QueueWatchScope::Current() { return t_scope_watch; }

} // namespace os
