// How the three splash pages look in a real window: screenshots of the three
// states (indeterminate, 40 %, blocked) saved under the build folder, and the
// layout and colours of the style tables read back from the window.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/ui/page_harness.hpp"

namespace {

using orv::test::Browser;
using orv::test::json;
using orv::test::SplashServer;

// Splits a 0xRRGGBB value, as Browser::pixel returns it, into one channel; e.g. 0x00D53A gives red
// 0, green 213, blue 58.
int red(unsigned c) { return (c >> 16) & 0xFF; }
int green(unsigned c) { return (c >> 8) & 0xFF; }
int blue(unsigned c) { return c & 0xFF; }
// True when every channel is within tol of want; with tol 12, a pixel 12 off in one channel still
// matches and one 13 off does not.
bool near(unsigned c, unsigned want, int tol) {
    return std::abs(red(c) - red(want)) <= tol && std::abs(green(c) - green(want)) <= tol &&
           std::abs(blue(c) - blue(want)) <= tol;
}

// The parameter is the product name, which picks both the assets folder served and the screenshot
// file names.
class SplashLook : public ::testing::TestWithParam<std::string> {
protected:
    // A failed assertion here ends the test before any window or server is made.
    void SetUp() override { ASSERT_TRUE(orv::test::init_gtk()) << "no display: run under xvfb-run"; }
    bool chorvin() const { return GetParam() == "chorvin"; }
    // e.g. product "chorvin" and state "40" give <ORV_SHOTS_DIR>/chorvin-40.png.
    std::string shot(const std::string& state) const {
        return std::string(ORV_SHOTS_DIR) + "/" + GetParam() + "-" + state + ".png";
    }
    // The selector is pasted between single quotes in the script, so it must not contain one; the
    // result is the element's viewport box as {l, t, r, b} in CSS pixels.
    static json rect(Browser& b, const std::string& selector) {
        return b.eval("(function () { var r = document.querySelector('" + selector +
                      "').getBoundingClientRect(); return {l: r.left, t: r.top, r: r.right, b: r.bottom}; })()");
    }
};

TEST_P(SplashLook, ThreeStatesMatchTheStyleTables) {
    SplashServer server(std::string(ORV_UI_BUILD_DIR) + "/" + GetParam());
    Browser b;
    ASSERT_TRUE(b.load("http://localhost:" + std::to_string(server.port) + "/index.html"));
    // The page was loaded under localhost, so it runs embedded and subscribes to __stub; deliver
    // calls below depend on this subscription.
    ASSERT_TRUE(b.wait_for("__stub.listenCalls === 1"));
    // Waits for fonts and the logo image so that the boxes measured and the pixels read reflect
    // them.
    ASSERT_TRUE(b.wait_for("document.fonts.status === 'loaded' && document.querySelector('.splash-logo').complete"
                           " && document.querySelector('.splash-logo').naturalWidth > 0"));
    const int width = b.eval("innerWidth").get<int>();
    const int height = b.eval("innerHeight").get<int>();

    // A centred column: logo, brand, subtitle, bar, percentage, status (and Chorvin's label and button).
    std::vector<std::string> column = {".splash-logo", ".brand", ".sub", "#track", "#pct", "#status"};
    if (chorvin()) {
        column.push_back("#phase");
        column.push_back("#enter");
    }
    // Starts below zero so that an element whose top is 0 still passes the ordering check.
    double previous_bottom = -1;
    for (const auto& sel : column) {
        SCOPED_TRACE(sel);
        json r = rect(b, sel);
        // These three are checked only for vertical order, not for horizontal centring.
        if (sel != "#pct" && sel != "#phase" && sel != "#status") {
            EXPECT_NEAR((r["l"].get<double>() + r["r"].get<double>()) / 2, width / 2.0, 1.0);
        }
        // Strictly below the previous bottom: the column keeps this order and no two elements
        // overlap.
        EXPECT_GT(r["t"].get<double>(), previous_bottom);
        previous_bottom = r["b"].get<double>();
    }
    // After the loop previous_bottom holds the bottom of the last element in the column (#status,
    // or #enter for Chorvin).
    double top = rect(b, ".splash-logo")["t"].get<double>();
    // The column as a whole is vertically centred: the midpoint of the logo's top and the last
    // bottom lies within 2 px of half the height.
    EXPECT_NEAR((top + previous_bottom) / 2, height / 2.0, 2.0);
    json foot = rect(b, ".foot");
    EXPECT_NEAR(foot["b"].get<double>(), height - 18.0, 1.0);
    EXPECT_EQ(b.eval("document.querySelector('.foot').textContent"), "Halvenport");
    EXPECT_EQ(b.eval("getComputedStyle(document.querySelector('.splash-logo')).height"),
              chorvin() ? "88px" : "64px");
    if (chorvin()) {
        EXPECT_EQ(b.eval("getComputedStyle(document.querySelector('.splash-logo')).borderTopLeftRadius"), "16px");
        EXPECT_EQ(b.eval("getComputedStyle(document.getElementById('enter')).opacity"), "0");
    }
    EXPECT_EQ(b.eval("getComputedStyle(document.querySelector('.brand .accent')).color"), "rgb(0, 213, 58)");
    EXPECT_EQ(b.eval("getComputedStyle(document.querySelector('.brand')).fontWeight"), "800");

    // Indeterminate: a segment 40 % of the track wide slides across it.
    ASSERT_TRUE(b.wait_for("getComputedStyle(document.getElementById('fill')).width === '120px'"));
    // Waits until the sliding segment's left edge is between 60 and 150 px, so the screenshot
    // catches it away from both ends of the track.
    ASSERT_TRUE(b.wait_for("(function (l) { return l > 60 && l < 150; })"
                           "(parseFloat(getComputedStyle(document.getElementById('fill')).left))"));
    ASSERT_TRUE(b.snapshot(shot("indeterminate")));
    // The snapshot must be exactly the viewport's size so that rect coordinates can be used
    // directly as pixel positions.
    ASSERT_EQ(b.shot_width, width);
    ASSERT_EQ(b.shot_height, height);
    if (chorvin()) {
        // The same exact value at two opposite corners means a flat background rather than a
        // gradient.
        EXPECT_EQ(b.pixel(5, 5), 0x002558u);
        EXPECT_EQ(b.pixel(width - 5, height - 5), 0x002558u);
    } else {
        // The diagonal gradient: green at the top left, blue towards the bottom right.
        unsigned tl = b.pixel(5, 5), br = b.pixel(width - 5, height - 5);
        EXPECT_GT(green(tl), blue(tl)) << std::hex << tl;
        EXPECT_GT(blue(br), green(br)) << std::hex << br;
    }
    // The accent colour is drawn in the brand line.
    json accent = rect(b, ".brand .accent");
    bool found = false;
    // Scans the accent's box row by row and stops at the first pixel within 12 per channel of the
    // rgb(0, 213, 58) checked in the computed style above.
    for (int y = static_cast<int>(accent["t"].get<double>()); y < accent["b"].get<double>() && !found; ++y)
        for (int x = static_cast<int>(accent["l"].get<double>()); x < accent["r"].get<double>() && !found; ++x)
            found = near(b.pixel(x, y), 0x00D53A, 12);
    EXPECT_TRUE(found) << "no pixel of the accent colour in the brand line";

    // 40 %.
    ASSERT_TRUE(b.run("__stub.deliver({phase: 'downloading', message: 'Descargando modelo qwen2.5:3b', percent: 40,"
                      " ollama_done: false, ollamaDone: false})"));
    // At 40 % the fill is 120 px, the width the indeterminate segment had at 40 %, so the track is
    // 300 px wide.
    ASSERT_TRUE(b.wait_for("getComputedStyle(document.getElementById('fill')).width === '120px'"));
    ASSERT_TRUE(b.snapshot(shot("40")));
    json track = rect(b, "#track");
    // ty is the track's vertical middle and tl its left edge; tl + 60 lies at 20 % of the 300 px
    // track, inside the 120 px fill, and tl + 240 at 80 %, outside it.
    int ty = static_cast<int>((track["t"].get<double>() + track["b"].get<double>()) / 2);
    int tl = static_cast<int>(track["l"].get<double>());
    const unsigned filled = b.pixel(tl + 60, ty);
    EXPECT_FALSE(near(filled, b.pixel(tl + 240, ty), 20)) << "the filled part should differ from the empty track";
    EXPECT_EQ(b.eval("document.getElementById('pct').textContent"), "40%");

    // Blocked.
    ASSERT_TRUE(b.run("__stub.deliver({phase: 'blocked', message: ''})"));
    ASSERT_TRUE(b.wait_for("getComputedStyle(document.getElementById('fill')).width === '0px'"));
    ASSERT_TRUE(b.snapshot(shot("blocked")));
    // Same point as before: with the fill at 0 px it must no longer look like the filled colour.
    EXPECT_FALSE(near(b.pixel(tl + 60, ty), filled, 20)) << "the fill should be gone";
}

// The lambda makes the product name the test name suffix, e.g.
// Products/SplashLook.ThreeStatesMatchTheStyleTables/chorvin.
INSTANTIATE_TEST_SUITE_P(Products, SplashLook, ::testing::Values("tallyra", "pennaro", "chorvin"),
                         [](const auto& info) { return info.param; });

}  // namespace
