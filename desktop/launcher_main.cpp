#include "desktop/launcher_main.hpp"

#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "launcher/close_watch.hpp"
#include "launcher/run_guard.hpp"
#include "launcher/single_instance.hpp"
#include "launcher/status.hpp"
#include "shell/gtk_shell.hpp"

namespace orv::desktop {
namespace {

constexpr size_t kContextStack = 8 * 1024 * 1024;

[[noreturn]] void fatal(const std::string& message, int status) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(nullptr);
    std::_Exit(status);
}

struct ContextJob {
    const manifest::Manifest* manifest = nullptr;
    const manifest::AssetTable* assets = nullptr;
    std::optional<manifest::AppContext> context;
    std::string error;
};

void* build_context_thread(void* data) {
    auto* job = static_cast<ContextJob*>(data);
    try {
        job->context = manifest::build_app_context(*job->manifest, *job->assets);
    } catch (const std::exception& e) {
        job->error = e.what();
    } catch (...) {
        job->error = "error desconocido";
    }
    return nullptr;
}

// Builds the application context on a thread of its own with an 8 MiB stack
// and waits for it.
manifest::AppContext build_context(const manifest::Manifest& manifest, const manifest::AssetTable& assets) {
    ContextJob job{&manifest, &assets, std::nullopt, {}};
    pthread_attr_t attr;
    pthread_t thread;
    if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, kContextStack) != 0 ||
        pthread_create(&thread, &attr, build_context_thread, &job) != 0)
        fatal("unable to create thread with 8MiB stack", 101);
    pthread_attr_destroy(&attr);
    pthread_setname_np(thread, "app-context");
    pthread_join(thread, nullptr);
    if (!job.context) fatal("failed to create the generated application context: " + job.error, 101);
    return std::move(*job.context);
}

}  // namespace

void run_launcher(const Program& program) {
    // glibc gives each thread that allocates a malloc arena of its own; the
    // launcher's few threads allocate little, and their arenas' touched pages
    // were most of its heap above a bare web view. Two arenas are plenty.
    mallopt(M_ARENA_MAX, 2);
    launcher::ProductRun run = launcher::make_run(*program.product);

    // One launcher per product and user, settled before anything starts: a
    // second start shows the first's window and leaves everything of it
    // alone; one that finds the first closing waits for it and runs.
    launcher::InstanceClaim claim = launcher::settle_instance(run);
    if (claim.role == launcher::InstanceClaim::Role::Second) {
        std::fprintf(stderr, "%s\n", claim.second_line.c_str());
        launcher::log_line(run, claim.second_line);
        std::fflush(nullptr);
        ::_exit(0);
    }
    if (claim.folder_problem) {
        // Neither the log nor the status file can tell it: say it here, and
        // on the splash once the window is up.
        std::fprintf(stderr, "%s\n", claim.folder_problem->c_str());
        std::fflush(stderr);
        run.data_folder_problem = claim.folder_problem;
    }
    if (claim.channel_problem) {
        std::fprintf(stderr, "%s\n", claim.channel_problem->c_str());
        std::fflush(stderr);
        launcher::log_line(run, *claim.channel_problem);
    }

    // The guardian, before any child is started (launcher/run_guard.hpp): it
    // stops what is left of the run's process groups once the launcher has
    // ended, kill -9 included. Without it the launcher still runs; only that
    // safety net is missing. A second start starts none: it starts nothing.
    launcher::keep_guardian(run);
    // Every close ends: from its first step on, the process ends within the
    // close's bound (launcher/close_watch.hpp).
    launcher::arm_close_bound(run);
    const launcher::ProductRun closing_run = run;

    // 1. The application builder (GTK must be up before any window exists).
    Status display = shell::gtk_shell_init();
    shell::GtkShell shell;
    if (claim.listen_fd >= 0) launcher::serve_show_requests(run, claim.listen_fd, shell);

    // 2. The process facility: the sidecar facility (shell/sidecar.hpp) needs
    //    no registration; no page is given any process command.

    // 3. and 4. The program's managed state, its page-command handler, its
    //    setup hook and its run-event handler.
    shell::Hooks hooks = program.compose(shell, std::move(run));

    // 5. The application context, on its own thread.
    manifest::AppContext context = build_context(*program.manifest, *program.assets);

    // 6. The application.
    Status built = display ? shell.build(std::move(context)) : display;
    if (!built) fatal("error al construir la app de escritorio: " + built.error(), 101);

    if (program.load_finished) shell.set_load_finished_observer(program.load_finished);

    // 7. The event loop; the process ends with it.
    int code = shell.run(std::move(hooks));
    // What the product's own stops left of the run's process groups (a
    // helper that lost its parent, a tool's own child) ends before the
    // launcher does; a program in a session of its own is the user's.
    {
        launcher::CloseStep step(closing_run, launcher::spelled(closing_run, "detener lo que quedaba de la ejecucion",
                                                                 "detener lo que quedaba de la ejecución"));
        launcher::stop_rest_of_run(closing_run);
    }
    std::fflush(nullptr);
    // Detached threads (output readers, workers) may still run: end the
    // process without running static destructors under them.
    ::_exit(code);
}

}  // namespace orv::desktop
