# cmake -DSRC_ROOT=... -DDST_ROOT=... -DPRODUCTS=a;b -P copy_ui_assets.cmake
# Mirrors SRC_ROOT/<product>/ into DST_ROOT/<product>/, copying only files
# that changed; a product without a source folder is skipped.
foreach(p ${PRODUCTS})
  set(src ${SRC_ROOT}/${p})
  if(NOT IS_DIRECTORY ${src})
    continue()
  endif()
  file(GLOB_RECURSE files RELATIVE ${src} ${src}/*)
  foreach(f ${files})
    get_filename_component(dir ${DST_ROOT}/${p}/${f} DIRECTORY)
    file(MAKE_DIRECTORY ${dir})
    file(COPY_FILE ${src}/${f} ${DST_ROOT}/${p}/${f} ONLY_IF_DIFFERENT)
  endforeach()
endforeach()
