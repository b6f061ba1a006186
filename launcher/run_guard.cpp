/*
 * Keeps the run's guardian process and turns what it reports into log lines in the product's
 * spelling. Every message is written in an unaccented and an accented form, and spelled picks one
 * for the product. keep_guardian starts a guardian and then hands watch_guardian a callback that
 * logs each GuardianNews through guardian_news_line, along with kReplacements. If the start fails,
 * it writes one warning and returns without watching. stop_rest_of_run logs a count only when
 * processes were actually stopped.
 */
#include "launcher/run_guard.hpp"

#include <cstdio>
#include <string>

#include "launcher/run.hpp"
#include "launcher/status.hpp"
#include "platform/process.hpp"

namespace orv::launcher {
namespace {

// How many times a guardian that died is replaced before the run is left to
// the parent-death signal alone.
constexpr int kReplacements = 3;

// This sentence closes both the give-up message and the failed-start message.
std::string only_parent_death(const Product& product) {
    return spelled(product, "Desde ahora la ejecucion solo queda protegida por la senal de muerte del padre.",
                   "Desde ahora la ejecución solo queda protegida por la señal de muerte del padre.");
}

// How the guardian ended, in plain words: "por la senal 9 (SIGKILL)", "con
// el codigo 1", nothing when it could not be waited for.
std::string end_words(const Product& product, int how) {
    // exit_of splits the wait status into a kind and a number. For Other the result is empty, so
    // the sentence ends right after "terminó".
    const platform::ExitOf end = platform::exit_of(how);
    switch (end.kind) {
        case platform::ExitOf::Kind::Signalled:
            return spelled(product, " por la senal ", " por la señal ") + platform::signal_text(end.number);
        case platform::ExitOf::Kind::Exited:
            return spelled(product, " con el codigo ", " con el código ") + std::to_string(end.number);
        case platform::ExitOf::Kind::Other: break;
    }
    return {};
}

// The guardian's own words in the product's spelling.
platform::GuardianOptions guardian_options(const Product& product) {
    platform::GuardianOptions options;
    // Only the spelling choice is passed on; every other option keeps its default.
    options.accents = product.accents;
    return options;
}

}  // namespace

std::string guardian_news_line(const Product& product, const platform::GuardianNews& news) {
    using Kind = platform::GuardianNews::Kind;
    // The PID is rendered once and shared by the Ended and Replaced texts.
    const std::string pid = std::to_string(news.pid);
    switch (news.kind) {
        case Kind::Ended:
            return spelled(product, "El guardian de procesos (PID " + pid + ") termino",
                           "El guardián de procesos (PID " + pid + ") terminó") +
                   end_words(product, news.how) + ".";
        case Kind::Replaced:
            return spelled(product, "Nuevo guardian de procesos en marcha (PID " + pid + ").",
                           "Nuevo guardián de procesos en marcha (PID " + pid + ").");
        case Kind::GivenUp:
            // An empty cause means the replacement limit was reached, so the text says "ya se
            // reemplazó 3 veces". A non-empty cause means a start failed, and that cause is quoted
            // instead.
            if (news.cause.empty())
                return spelled(product,
                               "El guardian de procesos ya se reemplazo " + std::to_string(kReplacements) +
                                   " veces; no se inicia otro. ",
                               "El guardián de procesos ya se reemplazó " + std::to_string(kReplacements) +
                                   " veces; no se inicia otro. ") +
                       only_parent_death(product);
            return spelled(product, "No se pudo iniciar otro guardian de procesos: ",
                           "No se pudo iniciar otro guardián de procesos: ") +
                   news.cause + ". " + only_parent_death(product);
    }
    // Reached only for a kind that is not handled above.
    return {};
}

void keep_guardian(const ProductRun& run) {
    const Product& product = *run.product;
    auto guardian = platform::start_guardian(guardian_options(product));
    if (!guardian) {
        const std::string line = spelled(product, "No se pudo iniciar el guardian de procesos: ",
                                         "No se pudo iniciar el guardián de procesos: ") +
                                 guardian.error() + ". " + only_parent_death(product);
        // The warning goes to stderr with a "WARN:" prefix as well as to the log.
        std::fprintf(stderr, "WARN: %s\n", line.c_str());
        log_line(run, line);
        return;
    }
    // The lambda captures run by value, so the callback uses its own ProductRun copy after
    // keep_guardian returns.
    platform::watch_guardian(
        [run](const platform::GuardianNews& news) { log_line(run, guardian_news_line(*run.product, news)); },
        kReplacements, guardian_options(product));
}

void stop_rest_of_run(const ProductRun& run, std::chrono::milliseconds pause) {
    const Product& product = *run.product;
    const int stopped = platform::stop_run_groups(pause);
    // Zero means nothing was left, so nothing is logged.
    if (stopped == 0) return;
    const std::string count = std::to_string(stopped);
    log_line(run, spelled(product, "Cierre: procesos de la ejecucion que quedaban: " + count + "; detenidos.",
                             "Cierre: procesos de la ejecución que quedaban: " + count + "; detenidos."));
}

}  // namespace orv::launcher
