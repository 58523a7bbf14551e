"use client";

// The API-key page; also the first step of the first-run guide.
export function App() {
  return <div className="p-6" data-page="token" />;
}
