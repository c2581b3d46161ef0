/*
 * Keeps, per thread, the watch that newly built queues pick up, and gives each block of queue
 * storage one owner at a time.
 */
#include "os/queue_watch.h"

#include "pages.h"

namespace os {

namespace {
// The scope alive on this thread; read only by queue constructors.
thread_local QueueWatch* t_scope_watch = nullptr;
} // namespace

QueueWatchScope::QueueWatchScope(QueueWatch* watch) : m_outer(t_scope_watch) { t_scope_watch = watch; }

// Nested scopes must end in reverse order, or a watch whose scope has ended becomes current again.
QueueWatchScope::~QueueWatchScope() { t_scope_watch = m_outer; }

QueueWatch* QueueWatchScope::Current() { return t_scope_watch; }

QueueBlock::~QueueBlock() {
    if (m_storage)
        pages::Free(m_storage, m_capacity);
}

QueueBlock& QueueBlock::operator=(QueueBlock&& other) noexcept {
    if (this != &other) {
        if (m_storage)
            pages::Free(m_storage, m_capacity);
        m_storage = other.m_storage;
        m_capacity = other.m_capacity;
        m_begin = other.m_begin;
        m_end = other.m_end;
        // Left set, this pointer would make both objects free the same pages.
        other.m_storage = nullptr;
        other.m_capacity = other.m_begin = other.m_end = 0;
    }
    return *this;
}

// The caller takes over the storage and needs the capacity for pages::Free.
uint8_t* QueueBlock::Release(size_t& capacity) {
    uint8_t* storage = m_storage;
    capacity = m_capacity;
    m_storage = nullptr;
    m_capacity = m_begin = m_end = 0;
    return storage;
}

} // namespace os
