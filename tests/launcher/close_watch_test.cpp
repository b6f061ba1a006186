// What the close's bound names when it ends a close: the steps still in
// progress in any copy of the run, in the order they began, each with what
// it is doing now; the product's own spelling.
#include <gtest/gtest.h>

#include <string>

#include "launcher/close_watch.hpp"
#include "launcher/process_stops.hpp"
#include "launcher/product.hpp"
#include "launcher/run.hpp"

using namespace orv::launcher;

TEST(CloseBound, NamesTheStepsStillInProgressInTheProductsSpelling) {
    const ProductRun tallyra = make_run(tallyra_product());
    const ProductRun chorvin = make_run(chorvin_product());
    auto line = [](const ProductRun& run) { return close_overdue_line(run, close_steps_in_progress(run)); };
    {
        CloseStep backend(tallyra, "detener el sidecar backend (pid 12)");
        backend.doing(kill_pid_step(12));
        backend.doing(waiting_for_command(listener_query(7860)));
        { CloseStep ended(tallyra, "esperar a los procesos que se estaban deteniendo"); }
        // A thread's copy of the run notes into the same record.
        const ProductRun copy = tallyra;
        CloseStep engine(copy, "detener Ollama (pid 34)");
        engine.doing(kWaitingForStop);
        CloseStep elsewhere(chorvin, "liberar el puerto 7860");
        EXPECT_EQ(line(tallyra),
                  "Cierre: no termino en 14 s; quedaba: detener el sidecar backend (pid 12): esperando a lsof "
                  "-iTCP:7860 -sTCP:LISTEN -t; detener Ollama (pid 34): esperando a que el proceso termine y deje "
                  "libre su puerto");
        EXPECT_EQ(line(chorvin), "Cierre: no terminó en 14 s; quedaba: liberar el puerto 7860");
    }
    EXPECT_EQ(line(tallyra), "Cierre: no termino en 14 s; quedaba: el fin de la aplicacion");
    EXPECT_EQ(line(chorvin), "Cierre: no terminó en 14 s; quedaba: el fin de la aplicación");
}
