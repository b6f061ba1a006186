#include "launcher/run_guard.hpp"

#include <cstdio>
#include <string>

#include "launcher/run.hpp"
#include "launcher/status.hpp"
#include "platform/guardian.hpp"
#include "platform/process.hpp"

namespace orv::launcher {
namespace {

// How many times a guardian that died is replaced before the run is left to
// the parent-death signal alone.
constexpr int kReplacements = 3;

std::string only_parent_death(const Product& product) {
    return spelled(product, "Desde ahora la ejecucion solo queda protegida por la senal de muerte del padre.",
                   "Desde ahora la ejecución solo queda protegida por la señal de muerte del padre.");
}

std::string news_line(const Product& product, const platform::GuardianNews& news) {
    using Kind = platform::GuardianNews::Kind;
    const std::string pid = std::to_string(news.pid);
    switch (news.kind) {
        case Kind::Ended:
            return spelled(product, "El guardian de procesos (PID " + pid + ") termino: ",
                           "El guardián de procesos (PID " + pid + ") terminó: ") +
                   platform::describe_exit(news.how) + ".";
        case Kind::Replaced:
            return spelled(product, "Nuevo guardian de procesos en marcha (PID " + pid + ").",
                           "Nuevo guardián de procesos en marcha (PID " + pid + ").");
        case Kind::GivenUp:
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
    return {};
}

}  // namespace

void keep_guardian(const ProductRun& run) {
    const Product& product = *run.product;
    if (auto adopted = platform::become_subreaper(); !adopted) {
        const std::string line = spelled(product, "Los procesos que dejen el arbol del lanzador no se siguen: ",
                                         "Los procesos que dejen el árbol del lanzador no se siguen: ") +
                                 adopted.error() + ".";
        std::fprintf(stderr, "WARN: %s\n", line.c_str());
        log_line(run, line);
    }
    auto guardian = platform::start_guardian();
    if (!guardian) {
        const std::string line = spelled(product, "No se pudo iniciar el guardian de procesos: ",
                                         "No se pudo iniciar el guardián de procesos: ") +
                                 guardian.error() + ". " + only_parent_death(product);
        std::fprintf(stderr, "WARN: %s\n", line.c_str());
        log_line(run, line);
    }
    // Watched also without a guardian: the same thread reaps the adopted
    // processes that have ended.
    platform::watch_guardian([run](const platform::GuardianNews& news) { log_line(run, news_line(*run.product, news)); },
                             guardian ? kReplacements : 0);
}

void stop_rest_of_run(const ProductRun& run, std::chrono::milliseconds pause) {
    const Product& product = *run.product;
    const int stopped = platform::stop_rest_of_tree(pause);
    if (stopped == 0) return;
    const std::string count = std::to_string(stopped);
    log_line(run, spelled(product, "Cierre: procesos de la ejecucion que quedaban: " + count + "; detenidos.",
                             "Cierre: procesos de la ejecución que quedaban: " + count + "; detenidos."));
}

}  // namespace orv::launcher
