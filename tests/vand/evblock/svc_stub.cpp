/*
 * svc_stub.cpp - the key routine that the port of the service-layer configuration
 * calls; kernel tests of that configuration run without the service layer.
 */
extern "C" void svc_keyPut(int) {}
