/*
 * Turns engine callbacks into events for the handler's thread. Begin, step and end fetch the
 * progress record from the context, while the finish callback receives it directly; both routes
 * meet in Queue, which copies everything the event needs.
 */
#include "frame/engine_callbacks.h"

#include <cstring>

#include <vexa.h>

wxDEFINE_EVENT(EVT_PROG_THREAD, wxThreadEvent);

namespace {

int32_t Queue(int kind, const vexa_prog_t &prog, void *handler)
{
    // Returns 0 without creating an event when there is no receiver.
    if (!handler) return 0;
    auto *event = new wxThreadEvent(EVT_PROG_THREAD);
    event->SetInt(kind);
    event->SetExtraLong(prog.type);
    event->SetString(wxString::FromUTF8(prog.msg));
    event->SetPayload(ProgSnapshot{prog.type, prog.total, prog.step, prog.cancel});
    // wxQueueEvent may be called from any thread and takes ownership of the event, so it is not
    // deleted here.
    wxQueueEvent(static_cast<wxEvtHandler *>(handler), event);
    return 1;
}

int32_t QueueFromContext(int kind, vexa_t *ctx, void *handler)
{
    vexa_prog_t prog{};
    vexa_get_prog(ctx, &prog);
    return Queue(kind, prog, handler);
}

}  // namespace

int32_t OnEngineProgBegin(vexa_t *ctx, void *handler) { return QueueFromContext(kProgBegin, ctx, handler); }
int32_t OnEngineProgStep(vexa_t *ctx, void *handler) { return QueueFromContext(kProgStep, ctx, handler); }
int32_t OnEngineProgEnd(vexa_t *ctx, void *handler) { return QueueFromContext(kProgEnd, ctx, handler); }

int32_t OnEngineThreadEnd(vexa_prog_t *prog, void *handler)
{
    if (!prog) return 0;
    // The record's lock is the engine's; copy the plain fields.
    vexa_prog_t copy{};
    copy.type = prog->type;
    copy.total = prog->total;
    copy.step = prog->step;
    copy.cancel = prog->cancel;
    std::memcpy(copy.msg, prog->msg, sizeof copy.msg);
    // Guarantees an end for FromUTF8 even if the message fills the buffer.
    copy.msg[sizeof copy.msg - 1] = '\0';
    return Queue(kJobFinished, copy, handler);
}
