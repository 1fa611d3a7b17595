# Delay-loaded imports for the Windows build. Static imports are resolved
# before the first instruction runs, from the program's own directory first;
# a DLL that Windows does not map from its known-DLL list is therefore
# imported lazily, after the program has restricted the search to the system
# directory. GNU ld has no option for it: dlltool makes a delay import
# library from a definition file, which is taken from MinGW's import library.
#
# update_delay_import(<dll> ...) defines a library target update_delay_<dll>
# for each; link it instead of <dll>. Calls must reach the functions by
# their plain names: a header that declares them DECLSPEC_IMPORT sends calls
# through the import slot, the library's loading stub is then dropped and the
# first call jumps to 0 (commctrl.h: define _COMCTL32_; wincrypt.h: WINIMPM empty;
# sspi.h: _NO_KSECDD_IMPORT_).
find_program(UPDATE_NM NAMES ${CMAKE_C_COMPILER_TARGET}-nm i686-w64-mingw32-nm REQUIRED)
find_program(UPDATE_DLLTOOL NAMES i686-w64-mingw32-dlltool REQUIRED)

function(update_delay_import)
  foreach(dll ${ARGN})
    if(TARGET update_delay_${dll})
      continue()
    endif()
    find_file(_implib_${dll} lib${dll}.a PATHS ${CMAKE_FIND_ROOT_PATH}/lib NO_DEFAULT_PATH REQUIRED)
    set(_implib ${_implib_${dll}})
    set(_dir ${CMAKE_BINARY_DIR}/delay-import)
    set(_def ${_dir}/${dll}.def)
    set(_lib ${_dir}/lib${dll}_delay.a)
    file(MAKE_DIRECTORY ${_dir})
    execute_process(COMMAND ${UPDATE_NM} -g --defined-only ${_implib}
      OUTPUT_VARIABLE _symbols RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "cannot list ${_implib}")
    endif()
    # Code symbols "T _Name@N" are the functions; the definition file names
    # them with their stdcall size, which dlltool -k drops from the import name.
    string(REGEX MATCHALL "[0-9a-f]+ T _[A-Za-z0-9_]+@[0-9]+" _functions "${_symbols}")
    set(_text "LIBRARY ${dll}.dll\nEXPORTS\n")
    foreach(_f ${_functions})
      string(REGEX REPLACE "^[0-9a-f]+ T _" "" _f "${_f}")
      string(APPEND _text "${_f}\n")
    endforeach()
    file(WRITE ${_def} "${_text}")
    # Run in its folder: dlltool names the library's symbols after the path.
    execute_process(COMMAND ${UPDATE_DLLTOOL} -k --input-def ${dll}.def --dllname ${dll}.dll
      --output-delaylib lib${dll}_delay.a WORKING_DIRECTORY ${_dir} RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0 OR NOT EXISTS ${_lib})
      message(FATAL_ERROR "dlltool could not make the delay import library of ${dll}")
    endif()
    add_library(update_delay_${dll} STATIC IMPORTED GLOBAL)
    set_target_properties(update_delay_${dll} PROPERTIES IMPORTED_LOCATION ${_lib})
  endforeach()
endfunction()
