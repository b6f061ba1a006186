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

// A reason in both spellings the products write: `plain` without accents
// (Tallyra, Pennaro), `accented` with them (Chorvin).
struct FileErrorCause {
    std::string plain;
    std::string accented;
};

// Why a file could not be written, made or removed, in Spanish: the common
// reasons in words, any other by its number.
inline FileErrorCause file_error_cause(int err) {
    switch (err) {
        case ENOSPC: return {"no queda espacio en el disco", "no queda espacio en el disco"};
        case EDQUOT: return {"se agoto la cuota de disco", "se agotó la cuota de disco"};
        case EFBIG: return {"el archivo es demasiado grande para el disco", "el archivo es demasiado grande para el disco"};
        case EIO: return {"error de lectura o escritura en el disco", "error de lectura o escritura en el disco"};
        case EACCES:
        case EPERM: return {"permiso denegado", "permiso denegado"};
        case EROFS: return {"el disco es de solo lectura", "el disco es de solo lectura"};
        case EBUSY: return {"esta en uso", "está en uso"};
        case ENOTEMPTY:
        case EEXIST: return {"la carpeta no esta vacia", "la carpeta no está vacía"};
        case ENOTDIR: return {"una parte de la ruta no es una carpeta", "una parte de la ruta no es una carpeta"};
        case ENOENT: return {"no existe", "no existe"};
        case ELOOP: return {"hay un enlace simbolico en la ruta", "hay un enlace simbólico en la ruta"};
        case ENAMETOOLONG: return {"el nombre es demasiado largo", "el nombre es demasiado largo"};
        case ENOMEM: return {"no queda memoria", "no queda memoria"};
        case EMFILE:
        case ENFILE: return {"hay demasiados archivos abiertos", "hay demasiados archivos abiertos"};
        default: break;
    }
    const std::string n = std::to_string(err);
    return {"error del sistema numero " + n, "error del sistema número " + n};
}

}  // namespace orv::platform
