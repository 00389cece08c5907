// The OpenCL 1.2 C API, loaded at run time: dlopen of the ICD loader
// (libOpenCL.so.1) and one pointer per function the backend calls, so that
// the program starts and runs where no OpenCL library is installed. The
// build needs only the headers. Loaded once per process, thread-safe.
#pragma once
#define CL_TARGET_OPENCL_VERSION 120
#include <CL/cl.h>

struct ocl_api {
#define KV_OCL_FN(name) decltype(&::name) name
  KV_OCL_FN(clGetPlatformIDs);
  KV_OCL_FN(clGetPlatformInfo);
  KV_OCL_FN(clGetDeviceIDs);
  KV_OCL_FN(clGetDeviceInfo);
  KV_OCL_FN(clCreateContext);
  KV_OCL_FN(clReleaseContext);
  KV_OCL_FN(clCreateCommandQueue);
  KV_OCL_FN(clReleaseCommandQueue);
  KV_OCL_FN(clCreateBuffer);
  KV_OCL_FN(clReleaseMemObject);
  KV_OCL_FN(clGetMemObjectInfo);
  KV_OCL_FN(clCreateProgramWithSource);
  KV_OCL_FN(clBuildProgram);
  KV_OCL_FN(clGetProgramBuildInfo);
  KV_OCL_FN(clReleaseProgram);
  KV_OCL_FN(clCreateKernel);
  KV_OCL_FN(clReleaseKernel);
  KV_OCL_FN(clSetKernelArg);
  KV_OCL_FN(clGetKernelWorkGroupInfo);
  KV_OCL_FN(clEnqueueNDRangeKernel);
  KV_OCL_FN(clEnqueueReadBuffer);
  KV_OCL_FN(clEnqueueWriteBuffer);
  KV_OCL_FN(clEnqueueMapBuffer);
  KV_OCL_FN(clEnqueueUnmapMemObject);
  KV_OCL_FN(clFinish);
  KV_OCL_FN(clFlush);
#undef KV_OCL_FN
};

// The API, or null when the library or one of its functions is missing;
// then *why says what (the loader's message). The library's name is
// libOpenCL.so.1 unless the test-only variable KV_TEST_OPENCL_LIBRARY names
// another file.
const ocl_api* ocl_load(const char** why);

// "CL_INVALID_VALUE" for -30, ..., "an unknown OpenCL error" otherwise.
const char* ocl_error_name(int error);
