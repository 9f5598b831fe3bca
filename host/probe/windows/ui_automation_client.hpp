// The part of UI Automation's client interfaces the address reader calls. mingw-w64 ships only the
// provider side of UI Automation, so the client interfaces are declared here, slot for slot as in
// UIAutomationClient.idl up to the last method called; later slots are never called.
#pragma once

#include <objbase.h>
#include <oleauto.h>
#include <unknwn.h>

namespace zelkin::probe::windows::uia {

// {FF48DBA4-60EF-4201-AA87-54103EEF594E}
inline constexpr CLSID automation_class = {0xff48dba4, 0x60ef, 0x4201, {0xaa, 0x87, 0x54, 0x10, 0x3e, 0xef, 0x59, 0x4e}};
// {30CBE57D-D9D0-452A-AB13-7AC5AC4825EE}
inline constexpr IID automation_interface = {0x30cbe57d, 0xd9d0, 0x452a, {0xab, 0x13, 0x7a, 0xc5, 0xac, 0x48, 0x25, 0xee}};

using PropertyId = int;
inline constexpr PropertyId control_type_property = 30003;
inline constexpr PropertyId automation_id_property = 30011;
inline constexpr PropertyId class_name_property = 30012;
inline constexpr PropertyId value_property = 30045;
inline constexpr long edit_control_type = 50004;
inline constexpr int tree_scope_descendants = 0x04;

struct Condition : IUnknown {};

struct Element : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE SetFocus() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetRuntimeId(SAFEARRAY** runtime_id) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindFirst(int scope, Condition* condition, Element** found) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindAll(int scope, Condition* condition, IUnknown** found) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindFirstBuildCache(int scope, Condition* condition, IUnknown* request,
                                                        Element** found) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindAllBuildCache(int scope, Condition* condition, IUnknown* request,
                                                      IUnknown** found) = 0;
  virtual HRESULT STDMETHODCALLTYPE BuildUpdatedCache(IUnknown* request, Element** updated) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCurrentPropertyValue(PropertyId property, VARIANT* value) = 0;
};

struct Automation : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CompareElements(Element* first, Element* second, BOOL* same) = 0;
  virtual HRESULT STDMETHODCALLTYPE CompareRuntimeIds(SAFEARRAY* first, SAFEARRAY* second, BOOL* same) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetRootElement(Element** root) = 0;
  virtual HRESULT STDMETHODCALLTYPE ElementFromHandle(HWND window, Element** element) = 0;
  virtual HRESULT STDMETHODCALLTYPE ElementFromPoint(POINT point, Element** element) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetFocusedElement(Element** element) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetRootElementBuildCache(IUnknown* request, Element** root) = 0;
  virtual HRESULT STDMETHODCALLTYPE ElementFromHandleBuildCache(HWND window, IUnknown* request, Element** element) = 0;
  virtual HRESULT STDMETHODCALLTYPE ElementFromPointBuildCache(POINT point, IUnknown* request, Element** element) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetFocusedElementBuildCache(IUnknown* request, Element** element) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateTreeWalker(Condition* condition, IUnknown** walker) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ControlViewWalker(IUnknown** walker) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ContentViewWalker(IUnknown** walker) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_RawViewWalker(IUnknown** walker) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_RawViewCondition(Condition** condition) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ControlViewCondition(Condition** condition) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ContentViewCondition(Condition** condition) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateCacheRequest(IUnknown** request) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateTrueCondition(Condition** condition) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateFalseCondition(Condition** condition) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreatePropertyCondition(PropertyId property, VARIANT value, Condition** condition) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreatePropertyConditionEx(PropertyId property, VARIANT value, int flags,
                                                              Condition** condition) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateAndCondition(Condition* first, Condition* second, Condition** condition) = 0;
};

}  // namespace zelkin::probe::windows::uia
