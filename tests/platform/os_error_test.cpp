// The causes a file system or a socket gives, in the user's words: every
// common one by name in both spellings, never as a bare number; anything
// else by its number.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/os_error.hpp"

using orv::platform::os_cause;

namespace {

// One expected wording per error number: plain is what os_cause must give with false as its second
// argument, accented what it must give with true.
struct Cause {
    int err;
    const char* plain;
    const char* accented;
};

// Several numbers share one text (EACCES and EPERM, EMFILE and ENFILE, ENOTSUP and EOPNOTSUPP);
// where both columns match, the words hold no accented letter.
const Cause kCommon[] = {
    {EACCES, "permiso denegado", "permiso denegado"},
    {EPERM, "permiso denegado", "permiso denegado"},
    {EROFS, "el disco es de solo lectura", "el disco es de solo lectura"},
    {ENOTDIR, "una parte de la ruta no es una carpeta", "una parte de la ruta no es una carpeta"},
    {ENOSPC, "no queda espacio en el disco", "no queda espacio en el disco"},
    {EDQUOT, "se agoto la cuota de disco", "se agotó la cuota de disco"},
    {EFBIG, "el archivo es demasiado grande para el disco", "el archivo es demasiado grande para el disco"},
    {EIO, "error de lectura o escritura en el disco", "error de lectura o escritura en el disco"},
    {ELOOP, "es un enlace simbolico", "es un enlace simbólico"},
    {EISDIR, "es una carpeta", "es una carpeta"},
    {ENXIO, "no es un archivo regular", "no es un archivo regular"},
    {ENOENT, "no existe", "no existe"},
    {EEXIST, "ya existe", "ya existe"},
    {ENOTEMPTY, "la carpeta no esta vacia", "la carpeta no está vacía"},
    {EBUSY, "esta en uso", "está en uso"},
    {ENAMETOOLONG, "la ruta es demasiado larga", "la ruta es demasiado larga"},
    {ENOMEM, "no queda memoria", "no queda memoria"},
    {EMFILE, "hay demasiados archivos abiertos", "hay demasiados archivos abiertos"},
    {ENFILE, "hay demasiados archivos abiertos", "hay demasiados archivos abiertos"},
    {EINVAL, "la operacion no es valida aqui", "la operación no es válida aquí"},
    {ENOTSUP, "el sistema de archivos no admite la operacion", "el sistema de archivos no admite la operación"},
    {EOPNOTSUPP, "el sistema de archivos no admite la operacion", "el sistema de archivos no admite la operación"},
    {ENOSYS, "el sistema no ofrece la operacion", "el sistema no ofrece la operación"},
    {EXDEV, "esta en otro disco", "está en otro disco"},
    {ETXTBSY, "el programa esta en ejecucion", "el programa está en ejecución"},
    {ESTALE, "el archivo en red ya no es valido", "el archivo en red ya no es válido"},
    {ECONNREFUSED, "la conexion fue rechazada", "la conexión fue rechazada"},
    {EADDRINUSE, "la direccion esta en uso", "la dirección está en uso"},
};

TEST(OsCause, EachCommonCauseIsNamedInBothSpellings) {
    for (const Cause& c : kCommon) {
        // Puts the error number into any failure message, so a failing row of the loop can be told
        // apart.
        SCOPED_TRACE("errno " + std::to_string(c.err));
        EXPECT_EQ(os_cause(c.err, false), c.plain);
        EXPECT_EQ(os_cause(c.err, true), c.accented);
        // "del sistema" belongs only to the numbered fallback, so finding it would show a common
        // cause falling through to the bare number.
        EXPECT_EQ(os_cause(c.err, false).find("del sistema"), std::string::npos);
    }
}

TEST(OsCause, AnUnknownValueIsWordedByItsNumber) {
    // Values with no row in kCommon, among them zero and a negative, must all take the numbered
    // form.
    for (int err : {EHOSTUNREACH, 0, 4095, -1}) {
        SCOPED_TRACE("errno " + std::to_string(err));
        // For -1 the expected text is "error -1 del sistema"; it has no accents, so both spellings
        // must match it exactly.
        const std::string words = "error " + std::to_string(err) + " del sistema";
        EXPECT_EQ(os_cause(err, false), words);
        EXPECT_EQ(os_cause(err, true), words);
    }
}

}  // namespace
