# AddressSanitizer and UndefinedBehaviorSanitizer for every target of the
# project, so that a single build option runs the whole suite under both.
if(TESSADON_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
