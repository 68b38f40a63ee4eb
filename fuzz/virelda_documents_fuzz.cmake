# Virelda values decoded as Dart sends them and written through the SDK stand-in.
quellmark_fuzzer(virelda_documents_fuzz ${CMAKE_CURRENT_LIST_DIR}/virelda_documents_fuzz.cpp
                 cloud_virelda platform_vendor_virelda platform_vendor_core platform_flutter
                 platform_dispatch platform_foundation)
