// What the close's bound names when it ends a close: the steps still in
// progress in any copy of the run, in the order they began, each with what
// it is doing now; the product's own spelling.
#include <gtest/gtest.h>

#include <string>

#include "launcher/close_watch.hpp"
#include "launcher/product.hpp"
#include "launcher/run.hpp"

using namespace orv::launcher;

TEST(CloseBound, NamesTheStepsStillInProgressInTheProductsSpelling) {
    const ProductRun tallyra = make_run(tallyra_product());
    const ProductRun chorvin = make_run(chorvin_product());
    auto line = [](const ProductRun& run) { return close_overdue_line(run, close_steps_in_progress(run)); };
    {
        CloseStep backend(tallyra, "kill_backend_child pid=12");
        backend.doing("kill_pid 12 (kill -TERM, kill -KILL)");
        backend.doing("lsof -iTCP:7860 -sTCP:LISTEN -t");
        { CloseStep ended(tallyra, "wait_all_pending_stops"); }
        // A thread's copy of the run notes into the same record.
        const ProductRun copy = tallyra;
        CloseStep engine(copy, "kill_ollama_child pid=34");
        CloseStep elsewhere(chorvin, "free_port 7860");
        EXPECT_EQ(line(tallyra),
                  "Cierre: no termino en 14 s; quedaba: kill_backend_child pid=12: lsof -iTCP:7860 -sTCP:LISTEN -t; "
                  "kill_ollama_child pid=34");
        EXPECT_EQ(line(chorvin), "Cierre: no terminó en 14 s; quedaba: free_port 7860");
    }
    EXPECT_EQ(line(tallyra), "Cierre: no termino en 14 s; quedaba: el fin de la aplicacion");
    EXPECT_EQ(line(chorvin), "Cierre: no terminó en 14 s; quedaba: el fin de la aplicación");
}
