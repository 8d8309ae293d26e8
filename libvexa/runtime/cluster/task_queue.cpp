// The cluster master's task queue: a doubly linked list of tasks under one
// lock, appended at the tail and taken in order from the head. Tasks come
// from the ordinary heap (the products library frees them the same way).

#include <cstdlib>

#include "vexa/runtime.h"
#include "core/util/mutex_lock.h"

extern "C" {

void taskqueue_init(taskqueue_t *queue)
{
    if (!queue) return;
    queue->count = 0;
    queue->head = nullptr;
    queue->tail = nullptr;
    mutex_init(&queue->lock, nullptr);
}

void taskqueue_push(taskqueue_t *queue, const svr_task_t *task)
{
    if (!queue || !task) return;
    auto *t = static_cast<svr_task_t *>(std::calloc(1, sizeof(svr_task_t)));
    if (!t) return;
    t->type = task->type;
    t->timeout = task->timeout;
    t->first = task->first;
    t->count = task->count;
    varelto::MutexLock lock(queue->lock);
    t->prev = queue->tail;
    if (queue->tail)
        queue->tail->next = t;
    else
        queue->head = t;
    queue->tail = t;
    ++queue->count;
}

void taskqueue_pop(taskqueue_t *queue, svr_task_t *task)
{
    if (!queue || !task) return;
    varelto::MutexLock lock(queue->lock);
    svr_task_t *t = queue->head;
    while (t && t != task) t = t->next;
    if (t) {
        if (t->prev)
            t->prev->next = t->next;
        else
            queue->head = t->next;
        if (t->next)
            t->next->prev = t->prev;
        else
            queue->tail = t->prev;
        --queue->count;
        std::free(t);
    }
}

void taskqueue_free(taskqueue_t *queue)
{
    if (!queue) return;
    {
        varelto::MutexLock lock(queue->lock);
        svr_task_t *t = queue->head;
        while (t) {
            svr_task_t *next = t->next;
            std::free(t);
            t = next;
        }
        queue->head = nullptr;
        queue->tail = nullptr;
        queue->count = 0;
    }
    mutex_destroy(&queue->lock);
}

}  // extern "C"
