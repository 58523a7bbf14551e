import type { Metadata } from "next";

export const metadata: Metadata = { title: "404: This page could not be found." };

// Follows the operating system's colour scheme, not the application's theme.
export default function NotFound() {
  return (
    <div className="flex min-h-full flex-col items-center justify-center bg-white text-black [@media(prefers-color-scheme:dark)]:bg-black [@media(prefers-color-scheme:dark)]:text-white">
      <div className="flex items-center">
        <h1 className="mr-5 border-r border-current pr-6 text-2xl font-medium leading-[49px]">404</h1>
        <h2 className="text-sm font-normal leading-[49px]">This page could not be found.</h2>
      </div>
    </div>
  );
}
