// Lazily imported module attributes: kept once found, tried again after a failed import, one
// object for every thread.
#include "py/lazy_import.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "embedded.h"

namespace vornex::py {
namespace {

TEST(LazyImport, AFailedImportIsTriedAgainAndAFoundOneKept) {
  static LazyImport value("vornex_lazy_probe", "value");
  EXPECT_EQ(value.get(), nullptr);
  EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_ModuleNotFoundError));
  // The failed get() leaves its Python exception pending, and it must be cleared before more
  // Python code runs.
  PyErr_Clear();

  test::Snippet s;
  s.run(
      "import sys, types\n"
      "m = types.ModuleType('vornex_lazy_probe')\n"
      "m.value = 7\n"
      "sys.modules['vornex_lazy_probe'] = m\n");
  PyObject* found = value.get();
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(PyLong_AsLong(found), 7);
  // With the module gone a new import would fail, so getting the same pointer shows that the found
  // object was kept.
  s.run("del sys.modules['vornex_lazy_probe']\n");
  EXPECT_EQ(value.get(), found);
}

TEST(LazyImport, ThreadsGetTheOneObject) {
  static LazyImport dumps("pickle", "dumps");
  constexpr int kThreads = 8;
  std::vector<PyObject*> seen(kThreads, nullptr);
  std::vector<std::thread> threads;
  // The workers need the GIL, so this thread must give it up before join(), or both sides would
  // wait forever. The pointers are compared once the GIL is back.
  Py_BEGIN_ALLOW_THREADS for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      PyGILState_STATE gil = PyGILState_Ensure();
      seen[i] = dumps.get();
      PyGILState_Release(gil);
    });
  }
  for (auto& t : threads) t.join();
  Py_END_ALLOW_THREADS ASSERT_NE(seen[0], nullptr);
  for (PyObject* object : seen) EXPECT_EQ(object, seen[0]);
}

}  // namespace
}  // namespace vornex::py
