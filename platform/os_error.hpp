#pragma once
// The system's error text as the launcher writes it everywhere, the process
// starts included: "No such file or directory (os error 2)"; and the reason
// for a failed file operation in the user's own words.
#include <cerrno>
#include <string>
#include <system_error>

namespace orv::platform {

inline std::string os_error_text(const std::error_code& ec) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

// An errno value.
inline std::string os_error_text(int err) { return os_error_text(std::error_code(err, std::generic_category())); }

// An errno value in the user's words, never the C library's English: the
// common causes by name, any other by its number. `accents` picks the
// product's spelling of the few words that carry one.
inline std::string os_cause(int err, bool accents) {
    switch (err) {
        case EACCES:
        case EPERM: return "permiso denegado";
        case EROFS: return "el disco es de solo lectura";
        case ENOTDIR: return "una parte de la ruta no es una carpeta";
        case ENOSPC: return "no queda espacio en el disco";
        case EDQUOT: return accents ? "se agotó la cuota de disco" : "se agoto la cuota de disco";
        case EFBIG: return "el archivo es demasiado grande para el disco";
        case EIO: return "error de lectura o escritura en el disco";
        case ELOOP: return accents ? "es un enlace simbólico" : "es un enlace simbolico";
        case EISDIR: return "es una carpeta";
        case ENXIO: return "no es un archivo regular";
        case ENOENT: return "no existe";
        case EEXIST: return "ya existe";
        case ENOTEMPTY: return accents ? "la carpeta no está vacía" : "la carpeta no esta vacia";
        case EBUSY: return accents ? "está en uso" : "esta en uso";
        case ENAMETOOLONG: return "la ruta es demasiado larga";
        case ENOMEM: return "no queda memoria";
        case EMFILE:
        case ENFILE: return "hay demasiados archivos abiertos";
        case EINVAL: return accents ? "la operación no es válida aquí" : "la operacion no es valida aqui";
        case ENOTSUP: return accents ? "el sistema de archivos no admite la operación" : "el sistema de archivos no admite la operacion";
        case ENOSYS: return accents ? "el sistema no ofrece la operación" : "el sistema no ofrece la operacion";
        case EXDEV: return accents ? "está en otro disco" : "esta en otro disco";
        case ETXTBSY: return accents ? "el programa está en ejecución" : "el programa esta en ejecucion";
        case ESTALE: return accents ? "el archivo en red ya no es válido" : "el archivo en red ya no es valido";
        case ECONNREFUSED: return accents ? "la conexión fue rechazada" : "la conexion fue rechazada";
        case EADDRINUSE: return accents ? "la dirección está en uso" : "la direccion esta en uso";
        default: return "error " + std::to_string(err) + " del sistema";
    }
}

}  // namespace orv::platform
