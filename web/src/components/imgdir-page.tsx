"use client";

// The image folders page; also the second step of the first-run guide.
export function ImgdirPage() {
  return <div className="p-6" data-page="imgdir" />;
}
