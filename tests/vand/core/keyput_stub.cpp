/* The kernel build with the service layer hands console keys upwards; these tests run
   that build without the layer, so keys are dropped here. */
extern "C" void svc_keyPut(int) {}
