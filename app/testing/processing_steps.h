// The processing and product commands driven from the ribbon as a user
// drives them: the dialog opened with its button, filled, kept as a
// screenshot and confirmed; the job's progress, its cancellation and its end
// notice. The command GUI tests and the road benchmark
// (commands/processing_road_bench.cpp) share these steps.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/spinctrl.h>
#include <wx/textctrl.h>

#include <vexa.h>

#include "dialogs/dense_config_dialog.h"
#include "dialogs/dom_config_dialog.h"
#include "dialogs/dsm_config_dialog.h"
#include "dialogs/filter_param_dialog.h"
#include "testing/chain_session.h"
#include "testing/click_until.h"
#include "testing/gui_harness.h"
#include "testing/main_frame.h"

namespace varelto::gui_test {

// Cancels the running engine job from the status view, answering Yes, and
// waits until it has ended.
inline void CancelRunningJob(StepRunner &steps, DialogAnswers &answers, const std::shared_ptr<ChainNotices> &log,
                             int job, const std::string &name, double timeout = 120)
{
    answers.AnswerMessage("Are you sure to cancel progressing?", wxID_YES);
    ClickWindowUntil(steps, "cancel " + name, [] { return Frame().GetStatusView()->GetCancelButton(); },
                     [] { return vexa_prog_cancelled(g_context) || !vexa_thread_finish(g_context); })
        .WaitFor(name + " ended",
                 [log, job] { return !log->finished.empty() && log->finished.back() == job && ChainIdle(); }, timeout)
        .Do(name + " ended cancelled", [] {
            vexa_prog_t prog{};
            vexa_get_prog(g_context, &prog);
            EXPECT_EQ(prog.cancel, 1);
            EXPECT_FALSE(vexa_thread_finish(g_context));
        });
}

// Waits for the engine job's end notice and an idle window.
inline void WaitForEngineJob(StepRunner &steps, const std::shared_ptr<ChainNotices> &log, int job,
                             const std::string &name, double timeout)
{
    steps.WaitFor(name + " ended",
                  [log, job] { return !log->finished.empty() && log->finished.back() == job && ChainIdle(); }, timeout);
}

// Waits for the product notice of `type` and an idle window.
inline void WaitForProduct(StepRunner &steps, const std::shared_ptr<ChainNotices> &log, int type,
                           const std::string &name, double timeout)
{
    steps.WaitFor(name + " ended",
                  [log, type] { return !log->products.empty() && log->products.back() == type && ChainIdle(); },
                  timeout);
}

// Opens a command's dialog with its ribbon button and waits until it shows;
// `look` sees it as opened (checks of its pre-fills), `fill` then fills it;
// the filled dialog is kept as `screenshot` and confirmed. Waits until the
// dialog has returned.
template <class Dialog>
void DialogFromRibbon(StepRunner &steps, const std::string &name, RibbonCommand command, const std::string &screenshot,
                      std::function<void(Dialog *)> look, std::function<void(Dialog *)> fill)
{
    steps.OpenModal(name, [command] { PressRibbonButton(command); })
        .WaitFor(name + " dialog shown", [] { return FindShown<Dialog>() != nullptr; })
        .Do("fill " + name, [look, fill] {
            Dialog *d = FindShown<Dialog>();
            if (look) look(d);
            if (fill) fill(d);
        });
    ShootAndConfirm<Dialog>(steps, screenshot);
    steps.WaitModalReturned();
}

// Dense: the downsampling level and the least number of supporting photos.
inline void DenseFromRibbon(StepRunner &steps, int level, int minSupport, const std::string &screenshot,
                            std::function<void(DenseConfigDialog *)> look = {})
{
    DialogFromRibbon<DenseConfigDialog>(steps, "Dense", kCmdDense, screenshot, std::move(look),
                                        [level, minSupport](DenseConfigDialog *d) {
                                            d->levelChoice->SetSelection(level);
                                            d->supportSpin->SetValue(minSupport);
                                        });
}

// DSM with its pre-filled fields; `look` sees them before OK.
inline void DsmFromRibbon(StepRunner &steps, const std::string &screenshot,
                          std::function<void(DSMConfigDialog *)> look = {})
{
    DialogFromRibbon<DSMConfigDialog>(steps, "DSM", kCmdDsm, screenshot, std::move(look), {});
}

// DTM with the filter's four texts.
inline void DtmFromRibbon(StepRunner &steps, const FilterTexts &texts, const std::string &screenshot,
                          std::function<void(FilterParamDialog *)> look = {})
{
    DialogFromRibbon<FilterParamDialog>(steps, "DTM", kCmdDtm, screenshot, std::move(look),
                                        [texts](FilterParamDialog *d) {
                                            d->cellField->ChangeValue(texts.cell);
                                            d->slopeField->ChangeValue(texts.slope);
                                            d->distanceField->ChangeValue(texts.distance);
                                            d->windowField->ChangeValue(texts.window);
                                        });
}

// DOM at a ground resolution with exposure compensation ticked (clicked as
// a user ticks it); "DSM" or "DEM" as the dialog's source item 0 or 1.
inline void DomFromRibbon(StepRunner &steps, const wxString &ground, int source, const std::string &screenshot,
                          std::function<void(DOMConfigDialog *)> look = {})
{
    steps.OpenModal("DOM", [] { PressRibbonButton(kCmdDom); })
        .WaitFor("DOM dialog shown", [] { return FindShown<DOMConfigDialog>() != nullptr; })
        .Do("fill DOM", [look, ground, source] {
            DOMConfigDialog *d = FindShown<DOMConfigDialog>();
            if (look) look(d);
            d->groundField->ChangeValue(ground);
            d->sourceChoice->SetSelection(source);
        });
    ClickWindowUntil(
        steps, "exposure compensation ticked", [] { return FindShown<DOMConfigDialog>()->exposureBox; },
        [] { return FindShown<DOMConfigDialog>()->exposureBox->GetValue(); });
    ShootAndConfirm<DOMConfigDialog>(steps, screenshot);
    steps.WaitModalReturned();
}

// TIN or TEX: the button pressed and its question answered Yes.
inline void EngineJobFromRibbon(StepRunner &steps, DialogAnswers &answers, RibbonCommand command, const char *question,
                                const std::string &name, std::function<void()> pressed = {})
{
    answers.AnswerMessage(question, wxID_YES);
    steps.Do(name, [command, pressed] {
        if (pressed) pressed();
        PressRibbonButton(command);
    });
}

}  // namespace varelto::gui_test
