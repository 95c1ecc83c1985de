# VARNEL_SANITIZE=address builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer; VARNEL_SANITIZE=thread with ThreadSanitizer.
if(VARNEL_SANITIZE STREQUAL "address")
  set(_varnel_san_flags -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
elseif(VARNEL_SANITIZE STREQUAL "thread")
  set(_varnel_san_flags -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT VARNEL_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VARNEL_SANITIZE must be empty, 'address' or 'thread'")
endif()
if(_varnel_san_flags)
  add_compile_options(${_varnel_san_flags})
  add_link_options(${_varnel_san_flags})
endif()
