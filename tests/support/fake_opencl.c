/* A stand-in for libOpenCL.so.1 whose platform query fails with
 * CL_OUT_OF_HOST_MEMORY (-6), for the tests of an OpenCL error at start
 * (loaded through the test-only KV_TEST_OPENCL_LIBRARY). The other functions
 * the backend loads only need to exist: with no platform none is called. */
int clGetPlatformIDs(unsigned entries, void* platforms, unsigned* count) {
  (void)entries;
  (void)platforms;
  if (count) *count = 0;
  return -6;
}

#define KV_FAKE(name) \
  void name(void) {}
KV_FAKE(clGetPlatformInfo)
KV_FAKE(clGetDeviceIDs)
KV_FAKE(clGetDeviceInfo)
KV_FAKE(clCreateContext)
KV_FAKE(clReleaseContext)
KV_FAKE(clCreateCommandQueue)
KV_FAKE(clReleaseCommandQueue)
KV_FAKE(clCreateBuffer)
KV_FAKE(clReleaseMemObject)
KV_FAKE(clGetMemObjectInfo)
KV_FAKE(clCreateProgramWithSource)
KV_FAKE(clBuildProgram)
KV_FAKE(clGetProgramBuildInfo)
KV_FAKE(clReleaseProgram)
KV_FAKE(clCreateKernel)
KV_FAKE(clReleaseKernel)
KV_FAKE(clSetKernelArg)
KV_FAKE(clGetKernelWorkGroupInfo)
KV_FAKE(clEnqueueNDRangeKernel)
KV_FAKE(clEnqueueReadBuffer)
KV_FAKE(clEnqueueWriteBuffer)
KV_FAKE(clEnqueueMapBuffer)
KV_FAKE(clEnqueueUnmapMemObject)
KV_FAKE(clFinish)
KV_FAKE(clFlush)
