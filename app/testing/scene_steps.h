// Steps of the GUI tests that wait on the 3D view's scene.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <osgDB/DatabasePager>
#include <osgViewer/Viewer>

#include "frame/view_flags.h"
#include "testing/main_frame.h"
#include "view/scene/frame_scene.h"

namespace varelto::gui_test {

// True when the main view's pager has nothing asked, loading or waiting to
// be merged; a frame is asked for, so that a pager still busy gets one.
inline bool MainPagerIdle()
{
    Frame().RequestRender();
    osgDB::DatabasePager *pager = Frame().scene->viewer->getDatabasePager();
    return !pager || (!pager->getRequestsInProgress() && pager->getFileRequestListSize() == 0 &&
                      pager->getDataToMergeListSize() == 0);
}

// Waits (up to two minutes) until the main view's pager is idle.
inline StepRunner &WaitMainPagerIdle(StepRunner &steps, const std::string &name)
{
    return steps.WaitFor(name, [] { return MainPagerIdle(); }, 120);
}

// Only the given displays switch on, the scene loaded again with its view
// reset, the pager idle.
inline StepRunner &ShowOnlyProducts(StepRunner &steps, std::vector<int> flags)
{
    steps.Do("show only the chosen products", [flags = std::move(flags)] {
        for (bool &f : viewFlags) f = false;
        for (int f : flags) viewFlags[f] = true;
        Frame().ReloadScene(true);
    });
    return WaitMainPagerIdle(steps, "pager idle").Pause(300);
}

}  // namespace varelto::gui_test
