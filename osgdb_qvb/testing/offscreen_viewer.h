// OpenSceneGraph's own viewer drawing off-screen, as the tests run it next
// to our paging: a graphics context (an off-screen buffer where the display
// offers one, else an undecorated window of the X server), frames drawn
// until the viewer's own pager is idle, and the drawn pixels read back.
#pragma once

#include <osg/GraphicsContext>
#include <osg/Image>
#include <osgDB/DatabasePager>
#include <osgViewer/Viewer>

#include <chrono>
#include <thread>

namespace qvb_test {

// Null when the display offers no OpenGL context at all.
inline osg::ref_ptr<osg::GraphicsContext> offscreen_context(int width, int height)
{
    osg::ref_ptr<osg::GraphicsContext::Traits> traits = new osg::GraphicsContext::Traits;
    traits->readDISPLAY();
    traits->setUndefinedScreenDetailsToDefaultScreen();
    traits->width = width;
    traits->height = height;
    traits->pbuffer = true;
    traits->doubleBuffer = false;
    osg::ref_ptr<osg::GraphicsContext> gc = osg::GraphicsContext::createGraphicsContext(traits.get());
    if (!gc.valid()) {
        traits->pbuffer = false;
        traits->windowDecoration = false;
        gc = osg::GraphicsContext::createGraphicsContext(traits.get());
    }
    return gc;
}

// Whether the viewer's pager has nothing requested, loading or to merge.
inline bool pager_idle(osgViewer::Viewer &viewer)
{
    osgDB::DatabasePager *pager = viewer.getDatabasePager();
    return pager == nullptr || (!pager->getRequestsInProgress() && pager->getFileRequestListSize() == 0 &&
                                pager->getDataToMergeListSize() == 0);
}

// Draws until the pager has been idle for five frames in a row (or the time
// is up); true when it got there.
inline bool frame_until_idle(osgViewer::Viewer &viewer, int seconds = 60)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int quiet = 0;
    while (std::chrono::steady_clock::now() < end && quiet < 5) {
        viewer.frame();
        quiet = pager_idle(viewer) ? quiet + 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return quiet >= 5;
}

// The context's pixels as RGB, bottom row first (OpenGL's order).
inline osg::ref_ptr<osg::Image> read_pixels(osg::GraphicsContext &gc, int width, int height)
{
    osg::ref_ptr<osg::Image> image = new osg::Image;
    gc.makeCurrent();
    image->readPixels(0, 0, width, height, GL_RGB, GL_UNSIGNED_BYTE);
    gc.releaseContext();
    return image;
}

}  // namespace qvb_test
