# Delay-import libraries for the system libraries that are not KnownDLLs.
# Windows would look for those in the executable's directory first (for
# "setup.exe" the working directory, for a package often the Downloads
# folder). With a delay-import library of the same name found first, every
# "-lNAME" of the link list resolves to delay-loading, and the program's
# delay-load hook (src/trust/dll_search.cpp) takes each one from the system
# directory. Nothing else in the build has to know.
#
# The window, shell and COM libraries are KnownDLLs, delay-loaded for time:
# a run that shows no window and reads no XML (the copy that runs as
# "setup.exe" with nothing to host) never loads them, and loading them
# costs a process under Wine about as much as the rest of its start.
set(TORV_DELAY_LOADED wintrust crypt32 urlmon winhttp gdiplus comctl32
    user32 gdi32 shell32 shlwapi ole32 oleaut32)
set(TORV_DELAY_DIR ${CMAKE_BINARY_DIR}/delayimp)

function(torv_make_delay_library name)
  set(import_lib ${CMAKE_FIND_ROOT_PATH}/lib/lib${name}.a)
  set(def ${TORV_DELAY_DIR}/${name}.def)
  set(out ${TORV_DELAY_DIR}/lib${name}.a)
  if(EXISTS ${out} AND ${out} IS_NEWER_THAN ${import_lib} AND ${out} IS_NEWER_THAN ${CMAKE_CURRENT_LIST_FILE})
    return()
  endif()
  # The functions of the import library: a thunk "_NAME" next to its
  # "__imp__NAME" (data exports have no thunk and cannot be delay-loaded).
  execute_process(
    COMMAND sh -c "${TOOLCHAIN_PREFIX}-nm '${import_lib}' | sed -n 's/^[0-9a-f]* T _//p' | sort -u"
    OUTPUT_VARIABLE functions RESULT_VARIABLE failed)
  if(failed OR functions STREQUAL "")
    message(FATAL_ERROR "cannot list the functions of ${import_lib}")
  endif()
  file(WRITE ${def} "LIBRARY ${name}.dll\nEXPORTS\n${functions}")
  execute_process(
    COMMAND ${TOOLCHAIN_PREFIX}-dlltool --input-def ${name}.def --dllname ${name}.dll --kill-at
            --output-delaylib lib${name}.a
    # dlltool names its symbols after the output's path: a relative one keeps
    # the build folder out of the stub.
    WORKING_DIRECTORY ${TORV_DELAY_DIR}
    RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "cannot make the delay-import library ${out}")
  endif()
endfunction()

# A call through a dllimport declaration reads the import slot directly, and
# the linker then drops the member's load stub that the slot starts out
# pointing to (the call jumps to address 0). The headers of these libraries
# that declare dllimport take the declaration from a macro; plain
# declarations call through the stub, which is kept.
# The others choose plain declarations when they think they are being built
# themselves.
set(TORV_DELAY_DEFINITIONS WINCOMMCTRLAPI= WINIMPM= _USER32_ _GDI32_ _SHELL32_ _SHLWAPI_ _OLE32_ _OLEAUT32_)

file(MAKE_DIRECTORY ${TORV_DELAY_DIR})
foreach(name ${TORV_DELAY_LOADED})
  torv_make_delay_library(${name})
endforeach()
