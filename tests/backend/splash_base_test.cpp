// Where the base element goes in the splash page served without the final
// slash: inside the real head, never inside a comment or a look-alike tag.
#include <gtest/gtest.h>

#include <string>

#include "backend/service.hpp"

namespace {

// The exact element with_splash_base is expected to insert, so each expected page below is its
// input with this text spliced in at one place.
const std::string kBase = "<base href=\"/__splash/\">";

// The cases pin the placement order: right after the opening tag of the first real head (any case,
// attributes allowed); else right after the doctype; else at the very start. Tags inside a
// comment, a header element and a head after the body are passed over, and an empty page becomes
// kBase alone.
TEST(SplashBase, GoesRightAfterTheRealHeadOrElseAfterTheDoctype) {
    struct Case {
        const char* what;
        std::string page;
        std::string expected;
    };
    const Case cases[] = {
        {"maintainers' comment naming tags before the document",
         "<!--\n  edit the template; <head> and <!DOCTYPE html> live below\n-->\n<!DOCTYPE html>\n<html>\n<head>\n<title>T</title>",
         "<!--\n  edit the template; <head> and <!DOCTYPE html> live below\n-->\n<!DOCTYPE html>\n<html>\n<head>" + kBase +
             "\n<title>T</title>"},
        {"upper case with attributes", "<!DOCTYPE html><HTML><HEAD data-x=\"1\"><title>T</title>",
         "<!DOCTYPE html><HTML><HEAD data-x=\"1\">" + kBase + "<title>T</title>"},
        {"a header element is not the head", "<!DOCTYPE html><html><header>x</header></html>",
         "<!DOCTYPE html>" + kBase + "<html><header>x</header></html>"},
        {"a head after the body does not count", "<!doctype html><body></body><head></head>",
         "<!doctype html>" + kBase + "<body></body><head></head>"},
        {"no doctype and no head", "<p>x</p>", kBase + "<p>x</p>"},
        {"unterminated comment", "<!-- <head>", kBase + "<!-- <head>"},
        {"empty page", "", kBase},
    };
    // Each case carries its description so that a failure names the placement rule that broke.
    for (const auto& c : cases) {
        EXPECT_EQ(orv::backend::with_splash_base(c.page), c.expected) << c.what;
    }
}

}  // namespace
