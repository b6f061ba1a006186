/*
 * Builds a ProductRun from a product and its settings, ending the program on an invalid embedded
 * configuration, and records the start of a close in the RunMarks every copy of the run shares.
 */
#include "launcher/run.hpp"

#include <cstdlib>
#include <iostream>

#include "launcher/close_watch.hpp"
#include "platform/env.hpp"

namespace orv::launcher {

RunSettings product_settings(const Product& product) {
    RunSettings s;
    s.download_sources = product.engine_downloads;
    return s;
}

ProductRun make_run(const Product& product, RunSettings settings) {
    auto parsed = parse_app_config(product.appconfig_json);
    if (!parsed) {
        std::cerr << product.config_fatal_text << ": " << parsed.error() << std::endl;
        // The message is flushed by endl before abort, so the fatal text reaches standard error.
        std::abort();
    }
    ProductRun run;
    run.product = &product;
    run.config = std::move(parsed).value();
    run.settings = std::move(settings);
    run.start_folder = platform::current_folder();
    return run;
}

ProductRun make_run(const Product& product) { return make_run(product, product_settings(product)); }

void mark_closing(const ProductRun& run) {
    // Without marks nothing is recorded, and closing_begun then reports false.
    if (!run.marks) return;
    // exchange returns the earlier value: of two closes racing, only the first sees false, so the
    // close watch starts at most once, and only when armed.
    const bool begun = run.marks->closing.exchange(true, std::memory_order_acq_rel);
    if (!begun && run.marks->close_bound_armed.load(std::memory_order_acquire)) watch_close(run);
}

bool closing_begun(const ProductRun& run) { return run.marks && run.marks->closing.load(std::memory_order_acquire); }

}  // namespace orv::launcher
